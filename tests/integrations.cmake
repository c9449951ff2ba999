# The agent-integration sheets as widgets on Qt's offscreen platform, with
# the stand-in `claude`, the companion tool's bridge daemon and, for the
# keyring group, a throwaway Secret Service.
find_package(Qt6 REQUIRED COMPONENTS Test)
murla_qt_test_program(murla_integrations_ui_tests
  SOURCES integrations/sheets_ui_test.cpp
          url_catcher.h
  LIBS murla_integrations Qt6::Test
  DEFINES MURLA_CAPTURE_DIR="${CMAKE_BINARY_DIR}/integration-captures")
# url_catcher.h declares a QObject class.
set_target_properties(murla_integrations_ui_tests PROPERTIES AUTOMOC ON)
set_target_properties(murla_integrations_ui_tests PROPERTIES
  CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_SOURCE_DIR}/scratch-env;--")
gtest_discover_tests(murla_integrations_ui_tests
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120
  TEST_FILTER "-Sheets.Keyring*"
  PROPERTIES LABELS "integrations" TIMEOUT 90)
add_test(NAME integrations_key_sheet_keyring
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env -- ${CMAKE_CURRENT_SOURCE_DIR}/with-keyring.sh --
                 $<TARGET_FILE:murla_integrations_ui_tests> --gtest_filter=Sheets.Keyring*
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(integrations_key_sheet_keyring PROPERTIES
                     SKIP_RETURN_CODE 77 LABELS "integrations;keystore;e2e" TIMEOUT 90)

# The dialogs on an X server of their own, without a window manager and
# under openbox: each is shown as it paints, at the size it asks for, with
# Murla's icon, the windows we open in front of the caption window, the About
# box's title whole.
find_package(X11 REQUIRED)
murla_qt_test_program(murla_dialogs_x11_tests
  SOURCES integrations/dialogs_x11_test.cpp
  LIBS murla_integrations murla_settings murla_menubar murla_captions murla_dictation_model X11::X11
  DEFINES MURLA_CAPTURE_DIR="${CMAKE_BINARY_DIR}/dialog-captures"
          MURLA_ICON_SVG="${PROJECT_SOURCE_DIR}/packaging/icons/murla.svg")
foreach(wm IN ITEMS "" "--wm")
  set(name dialogs_paint_x11)
  if(wm)
    set(name dialogs_paint_x11_openbox)
  endif()
  add_test(NAME ${name}
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env --
                   ${CMAKE_CURRENT_SOURCE_DIR}/with-x11.sh ${wm} -- $<TARGET_FILE:murla_dialogs_x11_tests>
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "integrations;settings;menubar;x11" TIMEOUT 240
                       SKIP_RETURN_CODE 77)
endforeach()
# On screens of common sizes and a low one, under openbox: the welcome window
# whole and centred on the screen, every control reachable by its scroll bar;
# every sheet (in each of its sizes) and the settings window whole and
# centred on their final size, the tallest sheet scrolling on the low screen.
# Both again on a 1920 x 1080 screen at two device pixels per point (960 x
# 540 points; openbox draws its frames in the screen's pixels all the same).
foreach(check IN ITEMS "welcome_window|EveryControlOfTheWelcomeWindowCanBeReachedOnTheScreen|1920x1080 1366x768 1280x720 1024x600"
                       "sheets_and_settings|TheSheetsAndSettingsOpenWholeAndCentredOnTheScreen|1920x1080 1366x768 1024x600")
  string(REPLACE "|" ";" check "${check}")
  list(GET check 0 prefix)
  list(GET check 1 case)
  list(GET check 2 screens)
  string(REPLACE " " ";" screens "${screens}")
  foreach(screen IN LISTS screens)
    add_test(NAME ${prefix}_on_a_${screen}_screen
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env --
                     ${CMAKE_CURRENT_SOURCE_DIR}/with-x11.sh --wm --screen ${screen} --
                     $<TARGET_FILE:murla_dialogs_x11_tests> --gtest_filter=Dialogs.${case}
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(${prefix}_on_a_${screen}_screen PROPERTIES LABELS "integrations;settings;x11" TIMEOUT 300
                         SKIP_RETURN_CODE 77)
  endforeach()
  set(name ${prefix}_on_a_1920x1080_screen_at_two_pixels_per_point)
  add_test(NAME ${name}
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env QT_SCALE_FACTOR=2 --
                   ${CMAKE_CURRENT_SOURCE_DIR}/with-x11.sh --wm --screen 1920x1080 --
                   $<TARGET_FILE:murla_dialogs_x11_tests> --gtest_filter=Dialogs.${case}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  # A run that is not at two pixels per point proves nothing here.
  set_tests_properties(${name} PROPERTIES LABELS "integrations;settings;x11" TIMEOUT 300 SKIP_RETURN_CODE 77
                       FAIL_REGULAR_EXPRESSION "at 1 device pixels per point")
endforeach()
