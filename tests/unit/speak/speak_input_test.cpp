// Classifying what a selection offers: a file from the uri-list, an image
// re-encoded as PNG under its temporary name, text, nothing; the order of the
// selections; and an image that cannot be stored falling through to text.
#include "speak/speak_input.h"

#include "speak/speak_text.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>

namespace murla::speak {
namespace {

namespace fs = std::filesystem;

// A selection that offers the given types with the given bytes; `listed`
// false: it answers reads but lists no types. The types in `tooLarge` are
// offered but never arrive whole. Records what was read.
struct FakeSource : SelectionSource {
  std::map<std::string, std::string> data;
  std::set<std::string> tooLarge;
  bool listed = true;
  std::vector<std::string> reads;
  std::vector<std::string> targets() override {
    std::vector<std::string> out;
    // The map hands its keys out in byte order, so a source offering all three kinds lists
    // UTF8_STRING, then image/png, then text/uri-list. That is the reverse of the preference
    // tested below, so a classifier that took the first listed type would fail.
    if (listed) {
      for (const auto& [k, v] : data) out.push_back(k);
      out.insert(out.end(), tooLarge.begin(), tooLarge.end());
    }
    return out;
  }
  // A type in `tooLarge` is refused before `data` is looked at, so one present in both counts as
  // too large. `why` is written on failure without a null check, so the caller has to pass a valid
  // pointer; on success it is left untouched.
  std::optional<std::string> read(const std::string& target, ReadFailure* why) override {
    reads.push_back(target);
    if (tooLarge.count(target)) {
      *why = ReadFailure::tooLarge;
      return std::nullopt;
    }
    auto it = data.find(target);
    if (it == data.end()) {
      *why = ReadFailure::refused;
      return std::nullopt;
    }
    return it->second;
  }
};

// An entry of nullopt is a selection that cannot be opened. The index goes into `opened` before
// that is known, so failed attempts count too. The caller gets a copy of the source, so what it
// reads is recorded in the copy and not in `sources`; tests here can check only which selections
// were opened.
struct FakeSources : SelectionSources {
  std::vector<std::optional<FakeSource>> sources;
  std::vector<std::size_t> opened;
  std::size_t count() const override { return sources.size(); }
  std::unique_ptr<SelectionSource> open(std::size_t i) override {
    opened.push_back(i);
    if (!sources[i]) return nullptr;
    return std::make_unique<FakeSource>(*sources[i]);
  }
};

// Encodes a small red picture in memory with Qt's own writer for the format, so the bytes are a
// real image that the classifier can decode.
std::string imageBytes(const char* format) {
  QImage image(8, 4, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes.toStdString();
}

// The iterator throws when the folder does not exist, so this is called only for folders the test
// has made. The names come in no particular order.
std::vector<std::string> clipsIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(SpeakInput, FileThenImageThenTextThenNothing) {
  const std::string dir = test_support::freshFolder("speak-input-order");
  FakeSource all;
  all.data = {{"text/uri-list", "file:///home/u/My%20Notes.md\r\n"},
              {"image/png", imageBytes("PNG")},
              {"UTF8_STRING", "My Notes.md"}};
  // The %20 has to become a space and the CRLF that ends a uri-list line has to go, or the path
  // would name no real file.
  EXPECT_EQ(SpeakInputResolver::classify(all, dir), SpeakInput::file("/home/u/My Notes.md"));
  EXPECT_TRUE(clipsIn(dir).empty());

  // From here each source is the one before it with its winning type erased, so the next kind in
  // the order has to win.
  FakeSource image = all;
  image.data.erase("text/uri-list");
  const SpeakInput got = SpeakInputResolver::classify(image, dir);
  ASSERT_EQ(got.kind, SpeakInput::Kind::image);
  const std::string name = fs::path(got.value).filename().string();
  EXPECT_EQ(fs::path(got.value).parent_path().string(), dir);
  // The name is 9 characters of prefix, 36 of identifier and 4 of ".png", 49 in all. The size is
  // asserted first because the substr calls below count on it: substr(9, 36) is exactly the
  // identifier, which may hold only dashes, digits and capital A to F.
  ASSERT_EQ(name.size(), std::string("tts-clip-").size() + 36 + 4) << name;
  EXPECT_EQ(name.rfind("tts-clip-", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 4), ".png");
  for (char c : name.substr(9, 36)) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'A' && c <= 'F')) << name;
  const std::string png = test_support::readFile(got.value);
  // A PNG file opens with a byte outside ASCII and then the letters PNG, hence the offset of 1.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_FALSE(QImage::fromData(QByteArray::fromStdString(png)).isNull());

  FakeSource text = image;
  text.data.erase("image/png");
  EXPECT_EQ(SpeakInputResolver::classify(text, dir), SpeakInput::text("My Notes.md"));

  FakeSource nothing;
  EXPECT_EQ(SpeakInputResolver::classify(nothing, dir), SpeakInput::empty());
  // A text type that is offered but holds no bytes gives the same result as no types at all.
  FakeSource emptyText;
  emptyText.data = {{"UTF8_STRING", ""}};
  EXPECT_EQ(SpeakInputResolver::classify(emptyText, dir), SpeakInput::empty());
}

TEST(SpeakInput, ImagesOfOtherKindsBecomePngAndBadImagesFallToText) {
  const std::string dir = test_support::freshFolder("speak-input-images");
  FakeSource bmp;
  bmp.data = {{"image/bmp", imageBytes("BMP")}};
  const SpeakInput got = SpeakInputResolver::classify(bmp, dir);
  ASSERT_EQ(got.kind, SpeakInput::Kind::image);
  EXPECT_EQ(test_support::readFile(got.value).substr(1, 3), "PNG");

  FakeSource broken;
  broken.data = {{"image/png", "not an image"}, {"UTF8_STRING", "caption"}};
  // The clip made from the BMP is still in the folder, so the check is that the count has not
  // grown, not that the folder is empty.
  const std::size_t before = clipsIn(dir).size();
  EXPECT_EQ(SpeakInputResolver::classify(broken, dir), SpeakInput::text("caption"));
  EXPECT_EQ(clipsIn(dir).size(), before);
}

TEST(SpeakInput, AnImageThatCannotBeStoredFallsThroughToText) {
  const std::string dir = test_support::freshFolder("speak-input-readonly");
  // Mode 0500 lets the folder be listed and entered but not written to, so creating the clip fails
  // for an ordinary user. The mode is put back right after the call, before any check, so the
  // folder can be cleaned up later.
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  FakeSource s;
  s.data = {{"image/png", imageBytes("PNG")}, {"UTF8_STRING", "alt text"}};
  const SpeakInput got = SpeakInputResolver::classify(s, dir);
  ::chmod(dir.c_str(), 0700);
  if (::geteuid() == 0) {
    // root writes anyway; the missing folder below checks the same path.
    fs::remove(got.value);
  } else {
    EXPECT_EQ(got, SpeakInput::text("alt text"));
  }
  // The parent folder is absent, so storing fails for root as well. With text on offer the text is
  // used; with the image alone, below, the result is empty and not an error.
  EXPECT_EQ(SpeakInputResolver::classify(s, dir + "/gone"), SpeakInput::text("alt text"));
  FakeSource onlyImage;
  onlyImage.data = {{"image/png", imageBytes("PNG")}};
  EXPECT_EQ(SpeakInputResolver::classify(onlyImage, dir + "/gone"), SpeakInput::empty());
}

TEST(SpeakInput, TextIsAskedForEvenWhenNoTypesAreListedAndLatin1IsConverted) {
  const std::string dir = test_support::freshFolder("speak-input-text");
  // targets() returns an empty list here although read() would answer, so a classifier that
  // trusted the list would miss the text.
  FakeSource unlisted;
  unlisted.listed = false;
  unlisted.data = {{"UTF8_STRING", "  spaced  "}};
  EXPECT_EQ(SpeakInputResolver::classify(unlisted, dir), SpeakInput::text("  spaced  "));  // not trimmed

  // Byte E9 is é in Latin-1 but an incomplete sequence in UTF-8. It has to come out as the two
  // bytes C3 A9.
  FakeSource latin;
  latin.data = {{"STRING", "caf\xe9"}};
  EXPECT_EQ(SpeakInputResolver::classify(latin, dir), SpeakInput::text("caf\u00e9"));

  // FF cannot occur in UTF-8. It is replaced by U+FFFD and the valid text before it is kept.
  FakeSource invalid;
  invalid.data = {{"UTF8_STRING", "ok\xff"}};
  EXPECT_EQ(SpeakInputResolver::classify(invalid, dir), SpeakInput::text("ok\ufffd"));
}

TEST(SpeakInput, SelectionsAreTriedInOrderUntilOneYields) {
  const std::string dir = test_support::freshFolder("speak-input-sources");
  FakeSource primary, clipboard;
  primary.data = {{"UTF8_STRING", "selected"}};
  clipboard.data = {{"UTF8_STRING", "copied"}};

  FakeSources both;
  both.sources = {primary, clipboard};
  EXPECT_EQ(SpeakInputResolver::resolve(both, dir), SpeakInput::text("selected"));
  EXPECT_EQ(both.opened, (std::vector<std::size_t>{0}));

  FakeSources noPrimary;
  noPrimary.sources = {std::nullopt, clipboard};
  EXPECT_EQ(SpeakInputResolver::resolve(noPrimary, dir), SpeakInput::text("copied"));

  // A selection that opens but yields empty text is passed over just like one that cannot be
  // opened.
  FakeSource emptyPrimary;
  emptyPrimary.data = {{"UTF8_STRING", ""}};
  FakeSources fallsThrough;
  fallsThrough.sources = {emptyPrimary, clipboard};
  EXPECT_EQ(SpeakInputResolver::resolve(fallsThrough, dir), SpeakInput::text("copied"));

  FakeSources none;
  none.sources = {std::nullopt, std::nullopt};
  EXPECT_EQ(SpeakInputResolver::resolve(none, dir), SpeakInput::empty());
}

TEST(SpeakInput, ASelectionTooLargeToReadIsSaidAndNothingElseIsReadInItsPlace) {
  const std::string dir = test_support::freshFolder("speak-input-too-large");
  FakeSource clipboard;
  clipboard.data = {{"UTF8_STRING", "unrelated words copied earlier"}};
  struct Case {
    const char* name;
    FakeSource primary;
  };
  // The first two fail while being read; `pastTheBound` arrives whole but is one byte over the
  // limit, and has to end the same way. `bigImage` also offers readable text, which must not be
  // spoken in the image's place. `atTheBound` shows that the limit itself is still accepted.
  FakeSource bigText, bigImage, pastTheBound, atTheBound;
  bigText.tooLarge = {"UTF8_STRING"};
  bigImage.tooLarge = {"image/png"};
  bigImage.data = {{"UTF8_STRING", "alt"}};
  pastTheBound.data = {{"UTF8_STRING", std::string(kMaxSpeakTextBytes + 1, 'a')}};
  atTheBound.data = {{"UTF8_STRING", std::string(kMaxSpeakTextBytes, 'a')}};
  for (const Case& c : {Case{"text", bigText}, Case{"image", bigImage}, Case{"past the bound", pastTheBound}}) {
    FakeSources sources;
    sources.sources = {c.primary, clipboard};
    EXPECT_EQ(SpeakInputResolver::resolve(sources, dir), SpeakInput::refused(SpeakInputResolver::kTooLarge))
        << c.name;
    EXPECT_EQ(sources.opened, (std::vector<std::size_t>{0})) << c.name << ": the clipboard was not asked";
  }
  FakeSources sources;
  sources.sources = {atTheBound, clipboard};
  EXPECT_EQ(SpeakInputResolver::resolve(sources, dir).kind, SpeakInput::Kind::text);
  EXPECT_TRUE(clipsIn(dir).empty());
}

TEST(SpeakInput, UriListsNameLocalFilesOnly) {
  struct Case {
    std::string list;
    std::optional<std::string> path;
  };
  // The first usable line wins: comments, web addresses and lines with a broken escape are
  // skipped, so "bad%zz" gives way to "/good". A host is accepted when empty or localhost. An
  // escape that decodes to NUL is refused, since a C path would end there, and "%4" is refused for
  // lacking its second digit.
  const Case cases[] = {
      {"file:///a/b.txt", "/a/b.txt"},
      {"# comment\nfile:///x%C3%A9.md\nfile:///second", "/x\u00e9.md"},
      {"https://example.com/a\nfile://localhost/c.pdf", "/c.pdf"},
      {"file://otherhost/c.pdf", std::nullopt},
      {"file:///bad%zz\nfile:///good", "/good"},
      {"file:///nul%00byte", std::nullopt},
      {"file:///cut%4", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SpeakInputResolver::firstFileOf(c.list), c.path) << c.list;
}

}  // namespace
}  // namespace murla::speak
