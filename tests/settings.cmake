# The settings and welcome windows: their logic in the unit tests
# (tests/unit/settings/), the windows as widgets rendered offscreen.
target_link_libraries(murla_unit_tests PRIVATE murla_settings_model)

