# harbrix_add_library(<name> [<source>...])
#
# A component's static library, named after its folder (harbrix_<folder
# path>, plus a suffix where one folder builds several). Without sources it
# takes every .cpp and .h of its folder except the programs' entry points
# (*_main.cpp). Headers are included by component path
# (#include "platform/netext/wire_protocol.h"), so src/ is its public include
# folder; what it links, it states itself.
function(harbrix_add_library name)
  set(_sources ${ARGN})
  if(NOT _sources)
    file(GLOB _sources CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    list(FILTER _sources EXCLUDE REGEX "_main\\.cpp$")
  endif()
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()
