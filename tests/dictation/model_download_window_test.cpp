// The model's download as the user meets it, against an address of this
// machine where nothing listens: a download started from a window shows its
// progress and then its failure in front of that window (not on a window
// of its own somewhere else), with Retry; a quiet one shows nothing; and
// only one runs at a time. Nothing is written where the model goes.
#include "dictation/model_download_window.h"

#include "platform/dispatch.h"
#include "selftest/silent_port.h"
#include "tests/focus_walk.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <filesystem>

namespace murla::dictation {
namespace {

ModelDownloader::Request nowhere() {
  ModelDownloader::Request r;
  r.url = "http://127.0.0.1:1/ggml-small.en.bin";  // port 1: refused at once
  r.target = (std::filesystem::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") / "model.bin").string();
  return r;
}

template <typename T>
std::vector<T*> shownChildren(QWidget& parent) {
  std::vector<T*> out;
  for (T* w : parent.findChildren<T*>())
    if (w->isVisible()) out.push_back(w);
  return out;
}

TEST(ModelDownloadWindows, AFailureIsSaidInFrontOfTheWindowThatStartedIt) {
  QWidget settings;
  settings.resize(400, 300);
  settings.show();
  ModelDownloadWindows downloads(std::make_shared<platform::SerialQueue>("murla.test.model-download"), nowhere());
  downloads.start(true, &settings);
  downloads.start(true, &settings);  // one at a time
  EXPECT_TRUE(downloads.running());
  const auto progress = shownChildren<QProgressDialog>(settings);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]->windowTitle(), "Downloading Whisper model");
  EXPECT_EQ(progress[0]->windowModality(), Qt::WindowModal);

  QMessageBox* failed = nullptr;
  ASSERT_TRUE(platform::runMainLoopFor(20, [&] {
    const auto boxes = shownChildren<QMessageBox>(settings);
    failed = boxes.empty() ? nullptr : boxes.front();
    return failed != nullptr;
  }));
  EXPECT_FALSE(downloads.running());
  EXPECT_EQ(failed->windowTitle(), "Model download failed");
  EXPECT_EQ(failed->parentWidget(), &settings);
  EXPECT_EQ(failed->windowModality(), Qt::WindowModal);
  EXPECT_TRUE(failed->text().endsWith("Check your internet connection, then retry.")) << failed->text().toStdString();
  EXPECT_TRUE(shownChildren<QProgressDialog>(settings).empty()) << "the progress window went";
  EXPECT_FALSE(std::filesystem::exists(nowhere().target));

  // Retry starts again, in front of the same window (the first download's
  // closing progress window did not count as a cancel).
  failed->button(QMessageBox::Retry)->click();
  EXPECT_TRUE(downloads.running());
  EXPECT_EQ(shownChildren<QProgressDialog>(settings).size(), 1u);
  ASSERT_TRUE(platform::runMainLoopFor(20, [&] { return !shownChildren<QMessageBox>(settings).empty(); }));
  shownChildren<QMessageBox>(settings).front()->button(QMessageBox::Cancel)->click();
  platform::runMainLoopFor(0.2);
  EXPECT_FALSE(downloads.running());
}

// Cancel ends the download and says nothing more.
TEST(ModelDownloadWindows, CancelEndsItWithoutAFailure) {
  QWidget settings;
  settings.show();
  ModelDownloader::Request slow = nowhere();
  slow.url = "http://127.0.0.1:9/never";  // whatever answers, the cancel comes first
  ModelDownloadWindows downloads(std::make_shared<platform::SerialQueue>("murla.test.model-download"), slow);
  downloads.start(true, &settings);
  const auto progress = shownChildren<QProgressDialog>(settings);
  ASSERT_EQ(progress.size(), 1u);
  QPushButton* cancel = progress[0]->findChild<QPushButton*>();
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  ASSERT_TRUE(platform::runMainLoopFor(20, [&] { return !downloads.running(); }));
  platform::runMainLoopFor(0.3);
  EXPECT_TRUE(shownChildren<QMessageBox>(settings).empty());
  EXPECT_TRUE(shownChildren<QProgressDialog>(settings).empty());
}

// The progress window (its Cancel) and the failure window (Retry, Cancel)
// mark the keyboard's focus as every other window of ours does, 3:1 and
// more; they showed only the style's faint rim.
TEST(ModelDownloadWindows, EveryTabStopOfTheProgressAndFailureWindowsShowsAFocusMark) {
  QWidget settings;
  settings.resize(400, 300);
  settings.show();
  {
    const selftest::SilentPort server;  // the download waits there until cancelled
    ASSERT_GT(server.port(), 0);
    ModelDownloader::Request silent = nowhere();
    silent.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/ggml-small.en.bin";
    ModelDownloadWindows downloads(std::make_shared<platform::SerialQueue>("murla.test.model-download"), silent);
    downloads.start(true, &settings);
    const auto progress = shownChildren<QProgressDialog>(settings);
    ASSERT_EQ(progress.size(), 1u);
    ASSERT_TRUE(QTest::qWaitForWindowActive(progress[0]));
    const auto reached = test_support::expectFocusMarkAtEveryTabStop(progress[0]);
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_EQ(reached[0], progress[0]->findChild<QPushButton*>()) << "its Cancel";
    ASSERT_TRUE(downloads.running()) << "the download ended while its window was walked";
    progress[0]->findChild<QPushButton*>()->click();
    ASSERT_TRUE(platform::runMainLoopFor(20, [&] { return !downloads.running(); }));
  }
  ModelDownloadWindows downloads(std::make_shared<platform::SerialQueue>("murla.test.model-download"), nowhere());
  downloads.start(true, &settings);
  QMessageBox* failed = nullptr;
  ASSERT_TRUE(platform::runMainLoopFor(20, [&] {
    const auto boxes = shownChildren<QMessageBox>(settings);
    failed = boxes.empty() ? nullptr : boxes.front();
    return failed != nullptr;
  }));
  ASSERT_TRUE(QTest::qWaitForWindowActive(failed));
  const auto reached = test_support::expectFocusMarkAtEveryTabStop(failed);
  EXPECT_EQ(reached.size(), 2u) << "Retry and Cancel";
  failed->button(QMessageBox::Cancel)->click();
  platform::runMainLoopFor(0.2);
  EXPECT_FALSE(downloads.running());
}

TEST(ModelDownloadWindows, AQuietDownloadShowsNothing) {
  const auto before = QApplication::topLevelWidgets().size();
  ModelDownloadWindows downloads(std::make_shared<platform::SerialQueue>("murla.test.model-download"), nowhere());
  downloads.start(false);
  ASSERT_TRUE(platform::runMainLoopFor(20, [&] { return !downloads.running(); }));
  platform::runMainLoopFor(0.2);
  int shown = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) shown += w->isVisible() ? 1 : 0;
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(QApplication::topLevelWidgets().size(), before);
}

}  // namespace
}  // namespace murla::dictation
