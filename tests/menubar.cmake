# The tray menu, the search panel, the hot keys and the companion tool's side
# tasks: tests beyond the unit tests and the self-tests.

# The companion tool in a scratch home: start at login through the rendered
# entry, the bridge daemon's stop, unpairing.
add_test(NAME companion_ctl_js
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env -- node ${CMAKE_CURRENT_SOURCE_DIR}/e2e/ctl_js.js
                 ${PROJECT_SOURCE_DIR}/companion/scripts/ctl.js $<TARGET_FILE:murla-autostart-entry>)
set_tests_properties(companion_ctl_js PROPERTIES LABELS "companion;e2e" TIMEOUT 60)

# The unit tests of the menu's logic (tests/unit/menubar/).
target_link_libraries(murla_unit_tests PRIVATE murla_menubar_model)
