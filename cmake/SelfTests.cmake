# Every self-test switch marked for CTest becomes one test, run in a scratch
# HOME, XDG folders and TMPDIR of its own with Qt's offscreen platform. The
# ctest column is "yes", "no", or a script (from the repository's root) that
# runs the program among the services its suite needs. A suite that cannot
# run here exits 77 and is reported as skipped.
include(${PROJECT_SOURCE_DIR}/cmake/SwitchTable.cmake)
murla_read_switch_table(${PROJECT_SOURCE_DIR}/selftest/switches.tsv rows)
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" cols "${row}")
  list(GET cols 0 var)
  list(GET cols 5 ctest)
  list(GET cols 6 timeout)
  list(GET cols 7 labels)
  if(ctest STREQUAL "no")
    continue()
  endif()
  set(wrapper "")
  if(NOT ctest STREQUAL "yes")
    set(wrapper ${PROJECT_SOURCE_DIR}/${ctest} --)
  endif()
  string(REPLACE "," ";" labels "${labels}")
  add_test(NAME ${var}
           COMMAND ${PROJECT_SOURCE_DIR}/tests/scratch-env ${var}=1 -- ${wrapper} $<TARGET_FILE:murla>
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(${var} PROPERTIES TIMEOUT ${timeout} LABELS "selftest;${labels}" SKIP_RETURN_CODE 77)
endforeach()

# Two suites print what they found and end well whatever it was. Here, with
# the stand-in recogniser and its model in place (and, for the microphone, a
# source fed by tests/audio/with-mic.sh), their lines must show that the
# subject works: a recogniser that cannot start or an empty recording fails.
set_tests_properties(TTS_DICTATION_SELFTEST PROPERTIES
                     PASS_REGULAR_EXPRESSION "\\[dictation selftest\\] hasModel=true .* sttInitError=nil")
set_tests_properties(TTS_MIC_CAPTURE_SELFTEST PROPERTIES
                     PASS_REGULAR_EXPRESSION "\\[mic-capture selftest\\] captured [1-9][0-9]* bytes")
