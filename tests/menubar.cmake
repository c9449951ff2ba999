# The tray menu, the search panel, the hot keys and the companion tool's side
# tasks: tests beyond the unit tests and the self-tests.

# The companion tool in a scratch home: start at login through the rendered
# entry, the bridge daemon's stop, unpairing, the daemon's stand-in.
add_test(NAME companion_ctl_js
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env -- node ${CMAKE_CURRENT_SOURCE_DIR}/e2e/ctl_js.js
                 ${PROJECT_SOURCE_DIR}/companion/scripts/ctl.js $<TARGET_FILE:murla-autostart-entry>
                 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/phone_standin.js)
set_tests_properties(companion_ctl_js PROPERTIES LABELS "companion;e2e" TIMEOUT 300)
# `tts on --source <agent>` against a stand-in of the service's socket: each
# agent's session found by its own layout, through the script and the `tts`
# launcher; every refusal said.
add_test(NAME companion_ctl_on
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env -- node ${CMAKE_CURRENT_SOURCE_DIR}/e2e/ctl_on.js
                 ${PROJECT_SOURCE_DIR}/companion/scripts/ctl.js ${PROJECT_SOURCE_DIR}/companion/bin/tts)
set_tests_properties(companion_ctl_on PROPERTIES LABELS "companion;e2e" TIMEOUT 300)
# The companion tool refuses the state files nested too deep that the
# service's store refuses: the cases the store's unit test reads too.
add_test(NAME companion_ctl_state_nesting
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env -- node ${CMAKE_CURRENT_SOURCE_DIR}/e2e/ctl_state_nesting.js
                 ${PROJECT_SOURCE_DIR}/companion/scripts/ctl.js ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/state_nesting_cases.json)
set_tests_properties(companion_ctl_state_nesting PROPERTIES LABELS "companion" TIMEOUT 60)

# The unit tests of the menu's logic (tests/unit/menubar/).
target_link_libraries(murla_unit_tests PRIVATE murla_menubar_model)

# The menu and the search panel as widgets on Qt's offscreen platform.
find_package(Qt6 REQUIRED COMPONENTS Test)
murla_qt_test_program(murla_menubar_ui_tests
  SOURCES menubar/menubar_ui_test.cpp
  LIBS murla_menubar Qt6::Test ${CMAKE_DL_LIBS})
# libpng's decoder, counted by thread through a hook in the test program.
target_link_options(murla_menubar_ui_tests PRIVATE -Wl,--export-dynamic-symbol=png_create_read_struct)
set_target_properties(murla_menubar_ui_tests PROPERTIES
  CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_SOURCE_DIR}/scratch-env;--")
gtest_discover_tests(murla_menubar_ui_tests
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS "menubar" TIMEOUT 60)

# Global chords and the search panel's focus on a private X server per test
# (tests/with-x11.sh), typed with XTest.
find_package(X11 REQUIRED)
murla_qt_test_program(murla_menubar_x11_tests
  SOURCES menubar/x11_hotkey_test.cpp
  LIBS murla_menubar X11::X11 X11::Xtst)
set_target_properties(murla_menubar_x11_tests PROPERTIES
  CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_SOURCE_DIR}/scratch-env;--;${CMAKE_CURRENT_SOURCE_DIR}/with-x11.sh;--")
gtest_discover_tests(murla_menubar_x11_tests
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS "menubar;x11" TIMEOUT 90 SKIP_RETURN_CODE 77)

# The tray icon over D-Bus: a StatusNotifierWatcher and host of the test's
# own drives the real service on a private session bus and X server.
find_package(Qt6 REQUIRED COMPONENTS DBus)
add_executable(murla-tray-dbus-check ${CMAKE_CURRENT_SOURCE_DIR}/menubar/tray_dbus_check.cpp
                                     ${CMAKE_CURRENT_SOURCE_DIR}/menubar/tray_host.h)
set_target_properties(murla-tray-dbus-check PROPERTIES AUTOMOC ON)
target_link_libraries(murla-tray-dbus-check PRIVATE Qt6::Core Qt6::DBus)
target_compile_options(murla-tray-dbus-check PRIVATE ${MURLA_WARNINGS})
add_test(NAME tray_status_notifier_dbus
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env --
                 dbus-run-session -- ${CMAKE_CURRENT_SOURCE_DIR}/with-x11.sh --
                 $<TARGET_FILE:murla-tray-dbus-check> $<TARGET_FILE:murla>
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(tray_status_notifier_dbus PROPERTIES LABELS "menubar;x11;dbus;e2e" TIMEOUT 240
                     SKIP_RETURN_CODE 77)

# A panel's click on a tray row, for the end-to-end narration tests.
add_executable(murla-tray-click ${CMAKE_CURRENT_SOURCE_DIR}/menubar/tray_click.cpp ${CMAKE_CURRENT_SOURCE_DIR}/menubar/tray_host.h)
set_target_properties(murla-tray-click PROPERTIES AUTOMOC ON)
target_link_libraries(murla-tray-click PRIVATE Qt6::Core Qt6::DBus)
target_compile_options(murla-tray-click PRIVATE ${MURLA_WARNINGS})

# The tray icon docked in trayer, the XEmbed road (no session bus).
add_test(NAME tray_xembed_trayer
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env --
                 ${CMAKE_CURRENT_SOURCE_DIR}/with-x11.sh --trayer --
                 ${CMAKE_CURRENT_SOURCE_DIR}/menubar/tray-xembed.sh $<TARGET_FILE:murla>
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(tray_xembed_trayer PROPERTIES LABELS "menubar;x11;e2e" TIMEOUT 90 SKIP_RETURN_CODE 77)

# A returning user's start beside an XEmbed tray draws only the tray icon:
# no font loaded, no window icon on the tray's icon window.
add_test(NAME tray_start_draws_nothing_else
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env --
                 ${CMAKE_CURRENT_SOURCE_DIR}/with-x11.sh --trayer --
                 ${CMAKE_CURRENT_SOURCE_DIR}/menubar/tray-start-draws-nothing.sh $<TARGET_FILE:murla>
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(tray_start_draws_nothing_else PROPERTIES LABELS "menubar;x11;e2e" TIMEOUT 240 SKIP_RETURN_CODE 77)

# The search chord end to end on the real service (xdotool types it).
add_test(NAME search_chord_xtest
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env --
                 ${CMAKE_CURRENT_SOURCE_DIR}/with-x11.sh --
                 ${CMAKE_CURRENT_SOURCE_DIR}/menubar/search-chord.sh $<TARGET_FILE:murla>
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(search_chord_xtest PROPERTIES LABELS "menubar;x11;e2e" TIMEOUT 240 SKIP_RETURN_CODE 77)

# The export pipe suite's lines as the program writes them: a passing check
# keeps its detail, and the summary counts every byte.
add_test(NAME export_diag_pipe_lines_keep_their_detail
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env TTS_EXPORT_DIAG_PIPE_SELFTEST=1 --
                 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/expect-exit-and-lines 0
                 "\\[export-diag-pipe\\] exit status 0: ok \\(got 0\\)"
                 "\\[export-diag-pipe\\] stdout byte count: ok \\(expected 262144, got 262144\\)"
                 "\\[export-diag-pipe\\] stderr byte count: ok \\(expected 32768, got 32768\\)"
                 "\\[export-diag-pipe\\] stdout content all 'A': ok"
                 "\\[export-diag-pipe\\] stderr content all 'B': ok"
                 "\\[export-diag-pipe\\] returned within 10s: ok \\(took [0-9]+\\.[0-9]{2}s\\)"
                 "\\[export-diag-pipe selftest\\] OK \\(294912 bytes captured in [0-9]+\\.[0-9]{2}s\\)"
                 -- $<TARGET_FILE:murla>
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(export_diag_pipe_lines_keep_their_detail PROPERTIES LABELS "menubar;process;selftest" TIMEOUT 60)
