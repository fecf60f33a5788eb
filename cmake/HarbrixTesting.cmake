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

# harbrix_add_fuzzer(NAME <target> SOURCES <files...> LIBS <libs...>)
function(harbrix_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${F_NAME})
  set_property(GLOBAL APPEND PROPERTY HARBRIX_FUZZERS ${F_NAME})
endfunction()
