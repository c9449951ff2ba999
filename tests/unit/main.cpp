// Test main: a Qt event loop for the dispatch layer, the process-wide queues
// the program hands out, and a scratch HOME, XDG folders and TMPDIR so that
// no test touches a real user's files.
#include "app/composition/composition_root.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/murla-unit.XXXXXX";
  const char* root = ::mkdtemp(pattern);
  if (!root) return 2;
  const std::string base = root;
  for (const char* sub : {"home", "config", "data", "state", "cache", "tmp"}) fs::create_directories(base + "/" + sub);
  ::setenv("HOME", (base + "/home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (base + "/state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
  ::setenv("TMPDIR", (base + "/tmp").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

  // On the heap and never deleted: death tests end the main queue in their
  // child by deleting it.
  new QCoreApplication(argc, argv);
  // As the program does: kept to the end, never destroyed.
  murla::app::handOutProcessQueues(*new murla::app::ProcessQueues());
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  std::error_code ignored;
  fs::remove_all(base, ignored);
  // Leave like the application does: without running destructors that
  // worker threads may still be inside.
  std::fflush(nullptr);
  std::_Exit(status);
}
