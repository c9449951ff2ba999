// Test main for the caption window's widget tests: a QApplication (Qt's
// offscreen platform unless the runner chose another) with DejaVu Sans as
// the application font, so text is measured the same on every machine, and
// the sound and caret queues every program hands out.
#include "platform/atspi_caret.h"
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "platform/sound_server.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // On the heap and never deleted, like the service's own application object.
  auto* app = new QApplication(argc, argv);
  app->setFont(QFont("DejaVu Sans"));
  murla::platform::SoundServer::useQueue(murla::platform::SoundServer::makeQueue());
  murla::platform::AudioOutput::useDecodeQueue(murla::platform::AudioOutput::makeDecodeQueue());
  murla::platform::AtspiCaret::useStartQueue(murla::platform::AtspiCaret::makeStartQueue());
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(status);
}
