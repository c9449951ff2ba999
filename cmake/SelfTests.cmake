# Every self-test switch marked for CTest becomes one test, run in a scratch
# HOME, XDG folders and TMPDIR of its own with Qt's offscreen platform.
include(${PROJECT_SOURCE_DIR}/cmake/SwitchTable.cmake)
murla_read_switch_table(${PROJECT_SOURCE_DIR}/selftest/switches.tsv rows)
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" cols "${row}")
  list(GET cols 0 var)
  list(GET cols 5 ctest)
  list(GET cols 6 timeout)
  list(GET cols 7 labels)
  if(NOT ctest STREQUAL "yes")
    continue()
  endif()
  string(REPLACE "," ";" labels "${labels}")
  add_test(NAME ${var}
           COMMAND ${PROJECT_SOURCE_DIR}/tests/scratch-env ${var}=1 -- $<TARGET_FILE:murla>
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(${var} PROPERTIES TIMEOUT ${timeout} LABELS "selftest;${labels}")
endforeach()
