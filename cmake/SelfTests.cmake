# Every self-test switch marked for CTest becomes one test, run in a scratch
# HOME, XDG folders and TMPDIR of its own with Qt's offscreen platform. A row
# labelled "keyring" also gets a throwaway Secret Service on a private bus.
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
  set(wrapper "")
  if("keyring" IN_LIST labels)
    set(wrapper ${PROJECT_SOURCE_DIR}/tests/with-keyring.sh --)
  endif()
  add_test(NAME ${var}
           COMMAND ${PROJECT_SOURCE_DIR}/tests/scratch-env ${var}=1 -- ${wrapper} $<TARGET_FILE:murla>
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(${var} PROPERTIES TIMEOUT ${timeout} LABELS "selftest;${labels}")
  if(wrapper)
    set_tests_properties(${var} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endforeach()
