# The settings and welcome windows: their logic in the unit tests
# (tests/unit/settings/), the windows as widgets rendered offscreen.
target_link_libraries(murla_unit_tests PRIVATE murla_settings_model)

find_package(Qt6 REQUIRED COMPONENTS Test)
add_executable(murla_settings_ui_tests ${CMAKE_CURRENT_SOURCE_DIR}/settings/settings_ui_test.cpp
                                       ${CMAKE_CURRENT_SOURCE_DIR}/captions/ui_main.cpp)
target_link_libraries(murla_settings_ui_tests PRIVATE murla_settings GTest::gtest Qt6::Test)
target_compile_options(murla_settings_ui_tests PRIVATE ${MURLA_WARNINGS})
target_compile_definitions(murla_settings_ui_tests PRIVATE MURLA_CAPTURE_DIR="${CMAKE_BINARY_DIR}/settings-captures")
set_target_properties(murla_settings_ui_tests PROPERTIES
  CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_SOURCE_DIR}/scratch-env;--")
gtest_discover_tests(murla_settings_ui_tests
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS "settings;window" TIMEOUT 120)
