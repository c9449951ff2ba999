# murla_gtest_suites(<target> SOURCES <files...> [EXCLUDE_REGEX <regex>]
#                    [LAUNCHER <command...>] [WORKING_DIRECTORY <dir>]
#                    [LABELS <labels...>] [SUITE_TIMEOUT <s>] [CASE_TIMEOUT <s>])
#
# Registers a gtest binary with CTest as one test per suite ("Suite.*", run
# with --gtest_filter=Suite.*): one process runs the suite's cases in turn,
# where one process per case spent most of its time starting up. The suites
# and cases are read from the sources (TEST and TEST_F at the start of a
# line), and editing a source reconfigures, so a new case is never left out.
#
# A suite whose cases fork or die (the source holds fork(), a death or exit
# assertion or test_support's runWithFileSizeLimit or runWithMemoryLimit, or
# the suite is named *DeathTest) keeps one process per case ("Suite.Case"): a forked child of a
# process that earlier cases left with threads may inherit a held lock.
#
# Suites matching EXCLUDE_REGEX are left out (they are run elsewhere). Every
# case found, excluded ones too, is written to <target>.cases in the build
# folder, and the test <target>_cases_registered checks it against the
# binary's own list (tests/gtest-cases-match.py).
function(murla_gtest_suites target)
  cmake_parse_arguments(ARG "" "EXCLUDE_REGEX;WORKING_DIRECTORY;SUITE_TIMEOUT;CASE_TIMEOUT"
                        "SOURCES;LAUNCHER;LABELS" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_SOURCES})
  set(ws "[ \t\r\n]*")
  set(word "[A-Za-z0-9_]+")
  set(suites "")
  set(allCases "")
  foreach(source IN LISTS ARG_SOURCES)
    file(READ ${source} text)
    set(forks FALSE)
    if(text MATCHES "fork\\(|(EXPECT|ASSERT)_(DEATH|EXIT)|runWithFileSizeLimit|runWithMemoryLimit")
      set(forks TRUE)
    endif()
    string(REGEX MATCHALL "\n[ \t]*TEST(_F)?\\(${ws}${word}${ws},${ws}${word}" found "\n${text}")
    foreach(match IN LISTS found)
      string(REGEX REPLACE ".*\\(${ws}(${word})${ws},${ws}(${word})$" "\\1;\\2" pair "${match}")
      list(GET pair 0 suite)
      list(GET pair 1 case)
      list(APPEND allCases "${suite}.${case}")
      if(ARG_EXCLUDE_REGEX AND suite MATCHES "${ARG_EXCLUDE_REGEX}")
        continue()
      endif()
      if(NOT suite IN_LIST suites)
        list(APPEND suites ${suite})
        set(cases_${suite} "")
        set(forks_${suite} FALSE)
      endif()
      list(APPEND cases_${suite} ${case})
      if(forks OR suite MATCHES "DeathTest$")
        set(forks_${suite} TRUE)
      endif()
    endforeach()
  endforeach()

  list(SORT allCases)
  list(JOIN allCases "\n" listing)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}.cases "${listing}\n")
  add_test(NAME ${target}_cases_registered
           COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/gtest-cases-match.py ${CMAKE_CURRENT_BINARY_DIR}/${target}.cases
                   $<TARGET_FILE:${target}> ${ARG_LAUNCHER})
  set_tests_properties(${target}_cases_registered PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 60)

  foreach(suite IN LISTS suites)
    if(forks_${suite})
      foreach(case IN LISTS cases_${suite})
        add_test(NAME ${suite}.${case}
                 COMMAND ${ARG_LAUNCHER} $<TARGET_FILE:${target}> --gtest_filter=${suite}.${case}
                 WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY})
        set_tests_properties(${suite}.${case} PROPERTIES
                             LABELS "${ARG_LABELS}" TIMEOUT ${ARG_CASE_TIMEOUT}
                             SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
      endforeach()
    else()
      add_test(NAME ${suite}.*
               COMMAND ${ARG_LAUNCHER} $<TARGET_FILE:${target}> --gtest_filter=${suite}.*
               WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY})
      # A suite of many cases is likely to be long: start it early.
      list(LENGTH cases_${suite} count)
      set_tests_properties(${suite}.* PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_SUITE_TIMEOUT} COST ${count})
    endif()
  endforeach()
endfunction()
