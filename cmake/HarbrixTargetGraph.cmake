# harbrix_write_target_graph(<file>)
#
# Writes every target this project defines, as CMake holds it at the end of
# the configure step, for scripts/check-boundaries: one record per line,
# fields separated by tabs.
#   target     <name> <type> <source dir>
#   source     <name> <file>            (as listed; relative to the source dir)
#   link       <name> <item>            (LINK_LIBRARIES: what the target links)
#   interface  <name> <item>            (INTERFACE_LINK_LIBRARIES: what its
#                                        users get; $<LINK_ONLY:x> is a
#                                        private dependency of a static library)
#   include    <name> <dir>             (INCLUDE_DIRECTORIES)
#   interface_include <name> <dir>      (INTERFACE_INCLUDE_DIRECTORIES)
# Called last in the top-level CMakeLists.txt, when every folder is added.
function(harbrix_write_target_graph file)
  set(_folders ${PROJECT_SOURCE_DIR})
  set(_lines)
  while(_folders)
    list(POP_FRONT _folders _folder)
    get_property(_subfolders DIRECTORY ${_folder} PROPERTY SUBDIRECTORIES)
    list(APPEND _folders ${_subfolders})
    get_property(_targets DIRECTORY ${_folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target IN LISTS _targets)
      get_target_property(_type ${_target} TYPE)
      if(_type STREQUAL "UTILITY")
        continue()
      endif()
      get_target_property(_dir ${_target} SOURCE_DIR)
      list(APPEND _lines "target\t${_target}\t${_type}\t${_dir}")
      foreach(_property_key IN ITEMS
              "source:SOURCES" "link:LINK_LIBRARIES" "interface:INTERFACE_LINK_LIBRARIES"
              "include:INCLUDE_DIRECTORIES" "interface_include:INTERFACE_INCLUDE_DIRECTORIES")
        string(REPLACE ":" ";" _pair "${_property_key}")
        list(GET _pair 0 _key)
        list(GET _pair 1 _property)
        get_target_property(_values ${_target} ${_property})
        if(_values)
          foreach(_value IN LISTS _values)
            list(APPEND _lines "${_key}\t${_target}\t${_value}")
          endforeach()
        endif()
      endforeach()
    endforeach()
  endwhile()
  list(JOIN _lines "\n" _text)
  file(WRITE ${file} "${_text}\n")
endfunction()
