// Speak-selection's input on a real X server: another process owns PRIMARY
// or CLIPBOARD (tests/dictation/selection_owner.cpp) and the resolver reads
// it: selected text first, a copied file, a copied image, large transfers in
// pieces, an owner that never answers costing a bounded wait, and one too
// large to read said so, with nothing else read in its place.
#include "speak/speak_input.h"

#include "core/files.h"
#include "speak/speak_text.h"
#include "platform/x11_selection.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QString>

#include "../dictation/selection_owner_client.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace murla::speak {
namespace {

namespace fs = std::filesystem;

using Owner = test_support::SelectionOwner;

class SpeakX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    dir_ = fs::temp_directory_path().string() + "/speak-x11-" + std::to_string(::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // TYPE=FILE with `bytes` written to a file of the test's own.
  std::string offer(const std::string& type, const std::string& bytes) {
    const std::string path = dir_ + "/offer-" + std::to_string(++n_);
    files::writeAtomically(path, bytes);
    return type + "=" + path;
  }
  std::unique_ptr<Owner> own(const std::string& selection, std::vector<std::string> args) {
    auto o = std::make_unique<Owner>(selection, args);
    EXPECT_TRUE(o->ready()) << selection;
    return o;
  }
  std::string dir_;
  int n_ = 0;
};

TEST_F(SpeakX11, SelectedTextWinsOverTheClipboard) {
  auto primary = own("primary", {offer("UTF8_STRING", "Selected words, not trimmed ")});
  auto clipboard = own("clipboard", {offer("UTF8_STRING", "copied earlier")});
  EXPECT_EQ(SpeakInputResolver::resolve(), SpeakInput::text("Selected words, not trimmed "));
  primary.reset();  // the selection goes with its owner
  EXPECT_EQ(SpeakInputResolver::resolve(), SpeakInput::text("copied earlier"));
}

TEST_F(SpeakX11, AFileCopiedInAFileManagerComesFromTheClipboardsUriList) {
  auto clipboard = own("clipboard", {offer("text/uri-list", "file:///home/u/Read%20me.pdf\r\n"),
                                     offer("UTF8_STRING", "Read me.pdf")});
  EXPECT_EQ(SpeakInputResolver::resolve(), SpeakInput::file("/home/u/Read me.pdf"));
}

TEST_F(SpeakX11, ACopiedImageIsWrittenAsATemporaryPng) {
  QImage image(16, 8, QImage::Format_RGB32);
  image.fill(0x336699);
  QByteArray png;
  {
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
  }
  auto clipboard = own("clipboard", {offer("image/png", png.toStdString()), offer("UTF8_STRING", "alt")});
  const SpeakInput got = SpeakInputResolver::resolve();
  ASSERT_EQ(got.kind, SpeakInput::Kind::image);
  EXPECT_EQ(fs::path(got.value).filename().string().rfind("tts-clip-", 0), 0u);
  const QImage back(QString::fromStdString(got.value));
  EXPECT_EQ(back.size(), image.size());
  EXPECT_EQ(back.pixel(3, 3), image.pixel(3, 3));
  fs::remove(got.value);
}

// This display's selections read with a budget of a minute instead of the
// service's 300 ms: how many pieces fit in the real budget depends on the
// machine's load (the speak latency benchmark measures it); that pieces
// arrive whole and in order does not.
class PatientSources : public SelectionSources {
 public:
  PatientSources() : reader_(platform::X11SelectionReader::open()) {}
  std::size_t count() const override { return reader_ ? 2 : 0; }
  std::unique_ptr<SelectionSource> open(std::size_t index) override {
    const auto which = index == 0 ? platform::X11Selection::primary : platform::X11Selection::clipboard;
    if (!reader_->hasOwner(which)) return nullptr;
    return std::make_unique<Source>(*reader_, which);
  }

 private:
  class Source : public SelectionSource {
   public:
    Source(platform::X11SelectionReader& reader, platform::X11Selection which)
        : reader_(reader), which_(which), deadline_(std::chrono::steady_clock::now() + std::chrono::minutes(1)) {}
    std::vector<std::string> targets() override { return reader_.targets(which_, deadline_); }
    std::optional<std::string> read(const std::string& target, ReadFailure* why) override {
      auto bytes = reader_.read(which_, target, deadline_);
      if (!bytes) *why = ReadFailure::refused;
      return bytes;
    }

   private:
    platform::X11SelectionReader& reader_;
    platform::X11Selection which_;
    platform::X11SelectionReader::Deadline deadline_;
  };
  std::unique_ptr<platform::X11SelectionReader> reader_;
};

TEST_F(SpeakX11, LargeSelectionsArriveWholeInPieces) {
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i) + " \u00e9\n";
  auto primary = own("primary", {"--chunk", "4096", offer("UTF8_STRING", big)});
  PatientSources sources;
  ASSERT_EQ(sources.count(), 2u);
  EXPECT_EQ(SpeakInputResolver::resolve(sources, dir_), SpeakInput::text(big));
}

TEST_F(SpeakX11, AnOwnerThatNeverAnswersCostsABoundedWait) {
  auto primary = own("primary", {"--hang", offer("UTF8_STRING", "never sent")});
  auto clipboard = own("clipboard", {offer("UTF8_STRING", "from the clipboard")});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SpeakInputResolver::resolve(), SpeakInput::text("from the clipboard"));
  // An unbounded read would wait for ever; the bound itself (300 ms per
  // selection) is measured by the speak latency benchmark, not here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(SpeakX11, ASelectionTooLargeToReadIsSaidAndTheClipboardIsNotReadInItsPlace) {
  auto clipboard = own("clipboard", {offer("UTF8_STRING", "unrelated words copied earlier")});
  const std::string big(200000, 'w');
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      // A transfer still under way when the budget ends: an owner slow with
      // a huge selection seems so. It stalls for good here, so the outcome
      // is the same on any machine.
      {"unfinished", {"--chunk", "4096", "--stall", "2", offer("UTF8_STRING", big)}},
      // An owner that announces more than the read takes.
      {"announced", {"--chunk", "4096", "--announce", "100000000", offer("UTF8_STRING", big)}},
      // Read whole, but past what one request takes in.
      {"past the bound", {"--chunk", "65536", offer("UTF8_STRING", std::string(kMaxSpeakTextBytes + 1, 'x'))}},
  };
  for (const Case& c : cases) {
    auto primary = own("primary", c.args);
    EXPECT_EQ(SpeakInputResolver::resolve(), SpeakInput::refused(SpeakInputResolver::kTooLarge)) << c.name;
  }
  // With the large selection gone, the clipboard is read again.
  EXPECT_EQ(SpeakInputResolver::resolve(), SpeakInput::text("unrelated words copied earlier"));
}

TEST_F(SpeakX11, NothingOwnedOrNothingUsableIsEmpty) {
  EXPECT_EQ(SpeakInputResolver::resolve(), SpeakInput::empty());
  auto primary = own("primary", {offer("UTF8_STRING", "")});
  auto clipboard = own("clipboard", {offer("application/x-unknown", "bytes")});
  EXPECT_EQ(SpeakInputResolver::resolve(), SpeakInput::empty());
}

}  // namespace
}  // namespace murla::speak
