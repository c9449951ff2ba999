// Test main for the caption window's widget tests: a QApplication (Qt's
// offscreen platform unless the runner chose another) with DejaVu Sans as
// the application font, so text is measured the same on every machine.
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
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(status);
}
