# The settings and welcome windows: their logic in the unit tests
# (tests/unit/settings/), the windows as widgets rendered offscreen.
target_link_libraries(murla_unit_tests PRIVATE murla_settings_model)

find_package(Qt6 REQUIRED COMPONENTS Test)
murla_qt_test_program(murla_settings_ui_tests
  SOURCES settings/settings_ui_test.cpp
  LIBS murla_settings murla_dictation_model Qt6::Test
  DEFINES MURLA_CAPTURE_DIR="${CMAKE_BINARY_DIR}/settings-captures")
set_target_properties(murla_settings_ui_tests PROPERTIES
  CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_SOURCE_DIR}/scratch-env;--")
gtest_discover_tests(murla_settings_ui_tests
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS "settings;window" TIMEOUT 120)
