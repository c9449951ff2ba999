# The interface showcase: the executable renders every capture of its table
# into a scratch folder on a 1920 x 1080 offscreen screen (one device pixel
# per point), then each file is checked as a PNG of its size and style; the
# text recognition that reads some of them back keeps to one thread, beside
# the other tests.
add_executable(murla_showcase_tests ${CMAKE_CURRENT_SOURCE_DIR}/showcase/showcase_test.cpp
                                    ${CMAKE_CURRENT_SOURCE_DIR}/captions/ui_main.cpp)
target_link_libraries(murla_showcase_tests PRIVATE murla_selftest GTest::gtest)
target_compile_options(murla_showcase_tests PRIVATE ${MURLA_WARNINGS} -O0)
target_compile_definitions(murla_showcase_tests PRIVATE MURLA_BINARY="$<TARGET_FILE:murla>")
add_dependencies(murla_showcase_tests murla)
add_test(NAME TTS_UI_SHOWCASE
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scratch-env
                 QT_QPA_PLATFORM=offscreen:configfile=${CMAKE_CURRENT_SOURCE_DIR}/showcase/screen.json
                 OMP_THREAD_LIMIT=1 --
                 $<TARGET_FILE:murla_showcase_tests>
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(TTS_UI_SHOWCASE PROPERTIES LABELS "selftest;showcase;captions;integrations" TIMEOUT 300
                     SKIP_RETURN_CODE 77)
