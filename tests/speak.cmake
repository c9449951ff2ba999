# Speak-selection beyond the unit tests: files and images through the real
# PDF and text-recognition libraries, the selections owned by another
# process on an X server of their own, the companion script's image
# description, and the service reached through its bus method, its control
# socket and murla --speak-selection.

murla_qt_test_program(murla_speak_media_tests
  SOURCES speak/speak_media_test.cpp
  LIBS murla_speak Qt6::Widgets)
set_target_properties(murla_speak_media_tests PROPERTIES
  CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_SOURCE_DIR}/scratch-env;--")
gtest_discover_tests(murla_speak_media_tests
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS speak TIMEOUT 120)

# The owner of a selection, a separate X client.
add_executable(murla-selection-owner ${CMAKE_CURRENT_SOURCE_DIR}/dictation/selection_owner.cpp)
target_link_libraries(murla-selection-owner PRIVATE X11::X11)
target_compile_options(murla-selection-owner PRIVATE ${MURLA_WARNINGS})

murla_qt_test_program(murla_speak_x11_tests
  SOURCES speak/speak_x11_test.cpp
  LIBS murla_speak Qt6::Widgets
  HELPERS murla-selection-owner)
set_target_properties(murla_speak_x11_tests PROPERTIES
  CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_SOURCE_DIR}/scratch-env;--;${CMAKE_CURRENT_SOURCE_DIR}/with-x11.sh;--")
gtest_discover_tests(murla_speak_x11_tests
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS speak TIMEOUT 90 SKIP_RETURN_CODE 77 RESOURCE_LOCK x11)

add_test(NAME companion_tts_js_describe
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env -- node ${CMAKE_CURRENT_SOURCE_DIR}/e2e/tts_js_describe.js
                 ${PROJECT_SOURCE_DIR}/companion/scripts/tts.js)
set_tests_properties(companion_tts_js_describe PROPERTIES LABELS "speak;e2e" TIMEOUT 60)

# The speak method called with a text of any size or bytes, from a file.
add_executable(murla-speak-bus-call ${CMAKE_CURRENT_SOURCE_DIR}/speak/speak_bus_call.cpp)
target_link_libraries(murla-speak-bus-call PRIVATE Qt6::DBus)
target_compile_options(murla-speak-bus-call PRIVATE ${MURLA_WARNINGS})

add_test(NAME speak_service_bus_socket_selection
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env --
                 ${CMAKE_CURRENT_SOURCE_DIR}/with-x11.sh -- dbus-run-session --
                 ${CMAKE_CURRENT_SOURCE_DIR}/speak/speak-service.sh $<TARGET_FILE:murla>
                 $<TARGET_FILE:murla-selection-owner> $<TARGET_FILE:murla-speak-bus-call>
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(speak_service_bus_socket_selection PROPERTIES
                     LABELS "dictation;speak;x11;e2e" TIMEOUT 180 SKIP_RETURN_CODE 77 RESOURCE_LOCK x11)

add_test(NAME companion_tts_kokoro_bound
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env -- python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/tts_kokoro_bound.py
                 ${PROJECT_SOURCE_DIR}/companion/scripts/tts_kokoro.py)
set_tests_properties(companion_tts_kokoro_bound PROPERTIES LABELS "speak;e2e" TIMEOUT 180 SKIP_RETURN_CODE 77)

# Fifty stops, ten at a time (ten workers and a signalling shell each).
add_test(NAME companion_tts_kokoro_quiet_stop
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env -- python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/tts_kokoro_stop.py
                 ${PROJECT_SOURCE_DIR}/companion/scripts/tts_kokoro.py 50)
set_tests_properties(companion_tts_kokoro_quiet_stop PROPERTIES LABELS "speak;e2e" TIMEOUT 300 SKIP_RETURN_CODE 77
                     PROCESSORS 2)
