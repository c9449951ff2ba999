# state.json and its lock across processes: the executable's lock probe (its
# hold, bad-command and warning forms) and many writer processes that bump
# one counter through ServiceState.
add_executable(murla_state_stress ${PROJECT_SOURCE_DIR}/tests/interop/state_stress.cpp)
target_link_libraries(murla_state_stress PRIVATE murla_core)
target_compile_options(murla_state_stress PRIVATE ${MURLA_WARNINGS})

foreach(form hold bad-command warning peer stress)
  add_test(NAME state_lock_interop_${form}
           COMMAND ${PROJECT_SOURCE_DIR}/tests/scratch-env --
                   ${PROJECT_SOURCE_DIR}/tests/interop/state_lock_interop.sh ${form}
                   $<TARGET_FILE:murla> $<TARGET_FILE:murla_state_stress>
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(state_lock_interop_${form} PROPERTIES LABELS "e2e;core;lock;state" TIMEOUT 120)
endforeach()
# A hold held again, longer, on a loaded machine: up to a minute of holds.
set_tests_properties(state_lock_interop_hold PROPERTIES TIMEOUT 240)
