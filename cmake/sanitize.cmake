# The sanitizer build (make sanitize, -DTARKEL_SANITIZE=ON): every program and test built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the tests wired so that a report from any
# process they start fails the run.
#
# A test notices a fault in a program it runs only where it looks at that program's exit status
# or standard error, and many look at neither (a run killed on purpose, an archiver started by
# tarkel, output sent to a log file). So every test runs with AddressSanitizer (and its leak
# check) writing its reports to files in <build>/sanitizer-reports, and with every report ending
# the program with exit status 86; the test sanitizer_reports.clear empties that folder before
# the first test, and the test sanitizer_reports, after the last, prints every report found there
# and fails if there is one. Both belong to the fixture sanitizer_reports that every test
# requires, so ctest -R runs them too. g++'s UndefinedBehaviorSanitizer does not take log_path:
# its reports stay on the program's standard error, and the test sees them by that and by the
# exit status 86.

# Undefined behaviour ends the program, as a memory fault does, so no test can pass over it.
add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

set(TARKEL_SANITIZER_REPORTS ${CMAKE_BINARY_DIR}/sanitizer-reports)
set(tarkel_sanitizer_options
    "log_path=${TARKEL_SANITIZER_REPORTS}/report:log_exe_name=1:exitcode=86:halt_on_error=1")
# The end-to-end tests preload libfaketime, which then comes before the sanitizer runtime.
set(TARKEL_SANITIZER_ENVIRONMENT
    "ASAN_OPTIONS=${tarkel_sanitizer_options}:verify_asan_link_order=0"
    "UBSAN_OPTIONS=${tarkel_sanitizer_options}:print_stacktrace=1")

set(tarkel_sanitizer_script ${CMAKE_SOURCE_DIR}/cmake/sanitizer_reports.cmake)
add_test(NAME sanitizer_reports.clear
         COMMAND ${CMAKE_COMMAND} -DREPORTS=${TARKEL_SANITIZER_REPORTS} -DACTION=clear
                 -P ${tarkel_sanitizer_script})
add_test(NAME sanitizer_reports
         COMMAND ${CMAKE_COMMAND} -DREPORTS=${TARKEL_SANITIZER_REPORTS} -DACTION=check
                 -P ${tarkel_sanitizer_script})
set_tests_properties(sanitizer_reports.clear PROPERTIES FIXTURES_SETUP sanitizer_reports)
set_tests_properties(sanitizer_reports PROPERTIES FIXTURES_CLEANUP sanitizer_reports)

# The tests named: the sanitizers' settings added to their environment, and the fixture.
function(tarkel_sanitized_tests)
  set_tests_properties(${ARGN} PROPERTIES ENVIRONMENT "${TARKEL_SANITIZER_ENVIRONMENT}"
                       FIXTURES_REQUIRED sanitizer_reports)
endfunction()

# The same for the tests gtest_discover_tests finds in `target` (listed in <target>_TESTS), with
# `environment` besides. Their names are known only when ctest reads the discovered list, and
# the PROPERTIES of gtest_discover_tests cannot carry more than one environment variable, so a
# file of ctest commands included after that list sets them.
function(tarkel_sanitized_discovered_tests target)
  set(environment ${ARGN} ${TARKEL_SANITIZER_ENVIRONMENT})
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_sanitized.cmake)
  file(WRITE ${file}
       "foreach(test IN LISTS ${target}_TESTS)\n"
       "  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT [==[${environment}]==]\n"
       "                       FIXTURES_REQUIRED sanitizer_reports)\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
