# harbrix_add_test(NAME <target> SOURCES <files...> LIBS <libs...>
#                  LABELS <labels...> [WRAPPER <command...>] [TIMEOUT <s>])
#
# One GoogleTest executable, its cases discovered into CTest with the given
# labels (unit, keyring, netns, ui, slow). WRAPPER runs the executable inside
# another command (a private D-Bus session, say); such tests are registered as
# one CTest entry since discovery cannot run inside the wrapper; its exit code
# 77 counts as a skip.
include(GoogleTest)
find_package(GTest REQUIRED)

# Under the sanitizers a report fails the test whose output shows it, also
# when it comes from a program the test started (a daemon, the provider, the
# app) whose exit status the test does not look at.
set(HARBRIX_SANITIZER_REPORT
    "ERROR: AddressSanitizer|ERROR: LeakSanitizer|SUMMARY: UndefinedBehaviorSanitizer|runtime error: ")

function(harbrix_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(_sanitizer)
  if(HARBRIX_SANITIZE)
    set(_sanitizer FAIL_REGULAR_EXPRESSION "${HARBRIX_SANITIZER_REPORT}")
  endif()
  if(T_WRAPPER)
    add_test(NAME ${T_NAME} COMMAND ${T_WRAPPER} $<TARGET_FILE:${T_NAME}>)
    # A wrapper that cannot provide its environment exits 77 and says why.
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
      SKIP_RETURN_CODE 77 ${_sanitizer})
  else()
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${_sanitizer})
  endif()
endfunction()

# harbrix_add_fuzzer(<what>_fuzz.cpp LIBS <libs...>)
#
# One libFuzzer target per source, named after where it lies:
# fuzz/platform/netext/decoder_fuzz.cpp builds fuzz_platform_netext_decoder,
# whose seeds are fuzz/seeds/fuzz_platform_netext_decoder/. scripts/fuzz
# derives the same names from the same files.
function(harbrix_add_fuzzer source)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  if(NOT source MATCHES "^([a-z0-9_]+)_fuzz\\.cpp$")
    message(FATAL_ERROR "A fuzz target's source is named <what>_fuzz.cpp, not ${source}")
  endif()
  set(_what ${CMAKE_MATCH_1})
  file(RELATIVE_PATH _folder ${PROJECT_SOURCE_DIR}/fuzz ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" _component "${_folder}")
  set(_name fuzz_${_component}_${_what})
  add_executable(${_name} ${source})
  target_link_libraries(${_name} PRIVATE ${F_LIBS})
  target_link_options(${_name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${_name})
endfunction()
