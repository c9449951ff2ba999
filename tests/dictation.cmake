# Dictation's input beyond the unit tests and the self-tests: the hot-key
# picker as widgets, keys and the picker on an X server of their own, the
# microphone through a real sound server, and the self-tests again where a
# display or another input changes what they can check.

# The unit tests of dictation's logic (tests/unit/dictation/).
target_link_libraries(murla_unit_tests PRIVATE murla_dictation_model)

find_package(Qt6 REQUIRED COMPONENTS Test)
murla_qt_test_program(murla_dictation_ui_tests
  SOURCES dictation/picker_ui_test.cpp
          dictation/overlay_ui_test.cpp
          dictation/model_download_window_test.cpp
          dictation/dictation_windows_test.cpp
  LIBS murla_dictation Qt6::Test
  DEFINES MURLA_CAPTURE_DIR="${CMAKE_BINARY_DIR}/dictation-captures")
# The tests' own code unoptimised, several files per compiler run, over a
# precompiled header: most of their compile time is the same headers read again.
target_compile_options(murla_dictation_ui_tests PRIVATE -O0)
murla_unity_build(murla_dictation_ui_tests)
target_precompile_headers(murla_dictation_ui_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/qt_precompiled.h)
set_target_properties(murla_dictation_ui_tests PROPERTIES
  CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_SOURCE_DIR}/scratch-env;--")
gtest_discover_tests(murla_dictation_ui_tests
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS "dictation" TIMEOUT 60)

# F13-F19, chords and the picker's grab typed with XTest (tests/with-x11.sh).
find_package(X11 REQUIRED)
murla_qt_test_program(murla_dictation_x11_tests
  SOURCES dictation/x11_keys_test.cpp
  LIBS murla_dictation X11::X11 X11::Xtst)
set_target_properties(murla_dictation_x11_tests PROPERTIES
  CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_SOURCE_DIR}/scratch-env;--;${CMAKE_CURRENT_SOURCE_DIR}/with-x11.sh;--")
gtest_discover_tests(murla_dictation_x11_tests
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS "dictation;x11" TIMEOUT 90 SKIP_RETURN_CODE 77)

# The setup list's typing fact on a server started without XTest.
add_test(NAME dictation_facts_without_xtest
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env --
                 ${CMAKE_CURRENT_SOURCE_DIR}/with-x11.sh --no-xtest -- $<TARGET_FILE:murla_dictation_x11_tests>
                 --gtest_also_run_disabled_tests --gtest_filter=X11WithoutXTest.*
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(dictation_facts_without_xtest PROPERTIES LABELS "dictation;x11" TIMEOUT 60 SKIP_RETURN_CODE 77)

# A new user's first start on an X server with a microphone: the default key
# is heard, no indicator at start, and no model fetched without whisper-cli.
add_test(NAME dictation_fresh_start
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env MIC_SIGNAL=speech MIC_SIGNAL_SECONDS=600 --
                 ${CMAKE_CURRENT_SOURCE_DIR}/with-x11.sh --
                 ${CMAKE_CURRENT_SOURCE_DIR}/audio/with-mic.sh --
                 ${CMAKE_CURRENT_SOURCE_DIR}/dictation/fresh-start.sh $<TARGET_FILE:murla>
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(dictation_fresh_start PROPERTIES
                     LABELS "dictation;x11;audio;e2e" TIMEOUT 180 SKIP_RETURN_CODE 77 RESOURCE_LOCK x11)

# The permission suite where keys of other windows can be heard.
add_test(NAME TTS_HOTKEY_PERMISSION_SELFTEST_x11
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env TTS_HOTKEY_PERMISSION_SELFTEST=1 --
                 ${CMAKE_CURRENT_SOURCE_DIR}/with-x11.sh -- $<TARGET_FILE:murla>
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(TTS_HOTKEY_PERMISSION_SELFTEST_x11 PROPERTIES
                     LABELS "dictation;keys;x11" TIMEOUT 60 SKIP_RETURN_CODE 77
                     PASS_REGULAR_EXPRESSION "\\[hotkey-permission\\] 10 passed, 0 failed")

# The microphone through a private PulseAudio server: a ramp it hears sample
# for sample (tests/audio/with-mic.sh), then a server without any input.
add_executable(murla-mic-e2e ${CMAKE_CURRENT_SOURCE_DIR}/dictation/mic_e2e_test.cpp)
target_link_libraries(murla-mic-e2e PRIVATE murla_dictation_model GTest::gtest Qt6::Core)
target_compile_options(murla-mic-e2e PRIVATE ${MURLA_WARNINGS})
add_test(NAME dictation_microphone_e2e
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env MIC_SIGNAL=ramp --
                 ${CMAKE_CURRENT_SOURCE_DIR}/audio/with-mic.sh -- $<TARGET_FILE:murla-mic-e2e>)
add_test(NAME dictation_no_microphone
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env --
                 ${CMAKE_CURRENT_SOURCE_DIR}/dictation/without-mic.sh --
                 $<TARGET_FILE:murla-mic-e2e> --gtest_filter=NoMicrophone*)
add_test(NAME dictation_stalled_sound_server
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env --
                 ${CMAKE_CURRENT_SOURCE_DIR}/dictation/with-stalled-server.sh --
                 $<TARGET_FILE:murla-mic-e2e> --gtest_filter=StalledSoundServer*)
set_tests_properties(dictation_microphone_e2e dictation_no_microphone dictation_stalled_sound_server PROPERTIES
                     LABELS "dictation;audio;e2e" TIMEOUT 90 SKIP_RETURN_CODE 77)
# It judges the recording's continuity sample for sample: like the other
# continuity tests, it takes the "pulse" lock.
set_tests_properties(dictation_microphone_e2e PROPERTIES RESOURCE_LOCK pulse)

# The WAV header probe for a size given with a sign, and with none at all.
add_test(NAME TTS_STT_WAV_HEADER_SELFTEST_sized
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env TTS_STT_WAV_HEADER_SELFTEST=1 TTS_PCM_SIZE=+32000 --
                 $<TARGET_FILE:murla>)
set_tests_properties(TTS_STT_WAV_HEADER_SELFTEST_sized PROPERTIES LABELS "dictation;stt" TIMEOUT 60
                     PASS_REGULAR_EXPRESSION "^52494646247d000057415645666d74201000000001000100803e0000007d00000200100064617461007d0000\n$")

# Typing into a window of another program on an X server of its own: the
# focus, the paste chords per kind of program, the clipboard kept (ours or
# another program's, murla-selection-owner from speak.cmake), a held
# modifier waited out, Return after a served paste.
add_executable(murla-paste-target ${CMAKE_CURRENT_SOURCE_DIR}/dictation/paste_target.cpp)
target_link_libraries(murla-paste-target PRIVATE Qt6::Widgets X11::X11)
target_compile_options(murla-paste-target PRIVATE ${MURLA_WARNINGS})
murla_qt_test_program(murla_inject_x11_tests
  SOURCES dictation/x11_inject_test.cpp
  LIBS murla_dictation X11::X11 X11::Xtst
  HELPERS murla-paste-target murla-selection-owner)
set_target_properties(murla_inject_x11_tests PROPERTIES
  CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_SOURCE_DIR}/scratch-env;--;${CMAKE_CURRENT_SOURCE_DIR}/with-x11.sh;--")
gtest_discover_tests(murla_inject_x11_tests
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS "dictation;x11" TIMEOUT 90 SKIP_RETURN_CODE 77)

# Dictation from end to end: F13 typed with XTest, the spoken fixture played
# into a PulseAudio microphone, the stand-in recogniser, the text read back
# from another program's window (bench_dictation_latency times it).
murla_qt_test_program(murla-dictation-e2e
  SOURCES dictation/dictation_e2e_test.cpp
  LIBS murla_dictation X11::X11 X11::Xtst
  HELPERS murla-paste-target murla-selection-owner)
add_test(NAME dictation_e2e
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env MIC_SIGNAL=speech MIC_SIGNAL_SECONDS=900 --
                 ${CMAKE_CURRENT_SOURCE_DIR}/audio/with-mic.sh --
                 ${CMAKE_CURRENT_SOURCE_DIR}/with-x11.sh -- $<TARGET_FILE:murla-dictation-e2e>
                 --gtest_filter=DictationEndToEnd.*
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
# Seven recordings, each recognised by a Python stand-in started anew: a few
# minutes on a loaded machine. Each step has a guard of its own (60 s), which
# is what tells a hang; the time-out is only the backstop. The microphone's
# signal lasts as long as the time-out (a two-minute one ran out under the
# last recording of a slow run, which then heard silence).
set_tests_properties(dictation_e2e PROPERTIES LABELS "dictation;audio;x11;e2e" TIMEOUT 900 SKIP_RETURN_CODE 77)
# The same road with a clipboard whose owner never answers: nothing typed,
# the pill says why, and the text waits in PRIMARY.
add_test(NAME dictation_refused_paste_e2e
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env MIC_SIGNAL=speech MIC_SIGNAL_SECONDS=600 --
                 ${CMAKE_CURRENT_SOURCE_DIR}/audio/with-mic.sh --
                 ${CMAKE_CURRENT_SOURCE_DIR}/with-x11.sh -- $<TARGET_FILE:murla-dictation-e2e>
                 --gtest_filter=DictationRefusedPaste.*
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(dictation_refused_paste_e2e PROPERTIES LABELS "dictation;audio;x11;e2e" TIMEOUT 600
                     SKIP_RETURN_CODE 77)

# The caret of another program through AT-SPI: an X server, a session bus
# and an accessibility bus of the test's own.
murla_qt_test_program(murla-atspi-caret-test
  SOURCES dictation/atspi_caret_test.cpp
  LIBS murla_dictation
  HELPERS murla-paste-target)
add_test(NAME dictation_atspi_caret
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env --
                 ${CMAKE_CURRENT_SOURCE_DIR}/with-x11.sh -- dbus-run-session --
                 ${CMAKE_CURRENT_SOURCE_DIR}/dictation/with-atspi.sh -- $<TARGET_FILE:murla-atspi-caret-test>
                 --gtest_filter=-AtspiCaret.WithoutABus*
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(dictation_atspi_caret PROPERTIES LABELS "dictation;x11;atspi" TIMEOUT 120 SKIP_RETURN_CODE 77)
# With no bus to reach, the follower's module and AT-SPI stay unloaded.
add_test(NAME dictation_atspi_caret_without_bus
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env AT_SPI_BUS_ADDRESS= --
                 $<TARGET_FILE:murla-atspi-caret-test> --gtest_filter=AtspiCaret.WithoutABus*
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(dictation_atspi_caret_without_bus PROPERTIES LABELS "dictation;atspi" TIMEOUT 60)
