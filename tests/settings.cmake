# The settings and welcome windows: their logic in the unit tests
# (tests/unit/settings/), the windows as widgets rendered offscreen.
target_link_libraries(murla_unit_tests PRIVATE murla_settings_model)

find_package(Qt6 REQUIRED COMPONENTS Test)
# One file per window or pane (tests/settings/<file>_test.cpp tests
# settings/<file>.cpp), their fixture in settings_fixture.h.
murla_qt_test_program(murla_settings_ui_tests
  SOURCES settings/agents_pane_test.cpp
          settings/captions_pane_test.cpp
          settings/devices_pane_test.cpp
          settings/dictation_pane_test.cpp
          settings/general_pane_test.cpp
          settings/settings_window_test.cpp
          settings/settings_windows_test.cpp
          settings/voices_pane_test.cpp
          settings/welcome_window_test.cpp
          url_catcher.h
  LIBS murla_settings murla_dictation_model Qt6::Test
  DEFINES MURLA_CAPTURE_DIR="${CMAKE_BINARY_DIR}/settings-captures")
# url_catcher.h declares a QObject class.
set_target_properties(murla_settings_ui_tests PROPERTIES AUTOMOC ON)
# The tests' own code unoptimised, several files per compiler run, over a
# precompiled header: most of their compile time is the same headers read again.
target_compile_options(murla_settings_ui_tests PRIVATE -O0)
murla_unity_build(murla_settings_ui_tests)
target_precompile_headers(murla_settings_ui_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/qt_precompiled.h)
set_target_properties(murla_settings_ui_tests PROPERTIES
  CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_SOURCE_DIR}/scratch-env;--")
gtest_discover_tests(murla_settings_ui_tests
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS "settings;window" TIMEOUT 120)
