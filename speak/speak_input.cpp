/*
 * Finds something to read aloud by asking the X11 selections in turn, and turns the first usable
 * answer into a SpeakInput. resolve() opens the sources one by one and classify() tries file,
 * image and text on each, so all knowledge of X11 stays in X11Source and X11Sources. An owner's
 * refusal lets the search go on to the next type, while data that is too large ends it with
 * `refused`. The ReadFailure passed along with each read carries that difference.
 */
#include "speak/speak_input.h"

#include "core/files.h"
#include "core/ids.h"
#include "core/text.h"
#include "platform/image_codec.h"
#include "platform/paths.h"
#include "platform/x11_selection.h"
#include "speak/speak_text.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace murla::speak {

namespace {

bool offers(const std::vector<std::string>& targets, const std::string& name) {
  return std::find(targets.begin(), targets.end(), name) != targets.end();
}

// Clipboard image types, most common first on Linux desktops.
constexpr std::array<const char*, 6> kImageTargets{"image/png", "image/tiff", "image/bmp",
                                                   "image/jpeg", "image/gif", "image/webp"};

// The digit's value, or -1 for a character that is not hexadecimal: 'F' gives 70 - 65 + 10 = 15.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using ReadFailure = SelectionSource::ReadFailure;

// The text, as UTF-8; nothing when none was offered or read (`why` says
// whether it was too large).
std::optional<std::string> textOf(SelectionSource& source, const std::vector<std::string>& targets, ReadFailure* why) {
  // Owners that list no types still get asked for UTF-8 text.
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
    // An empty list lets both names through; otherwise only a type the owner listed is asked for.
    if (!targets.empty() && !offers(targets, target)) continue;
    if (auto bytes = source.read(target, why)) return text::replacingInvalidUtf8(*bytes);
    // Too large ends the attempt, since the same text under another name would draw on the same
    // budget. A plain refusal moves on to the next name.
    if (*why == ReadFailure::tooLarge) return std::nullopt;
  }
  // STRING is Latin-1 by X11 convention, hence the conversion. It is asked for only when listed,
  // so an owner without a list never gets here.
  if (offers(targets, "STRING")) {
    if (auto bytes = source.read("STRING", why)) return text::fromLatin1(*bytes);
  }
  return std::nullopt;
}

// Writes the PNG under a new name; nothing when it could not be written.
std::optional<std::string> writeClip(const std::string& tempDir, const std::string& png) {
  const std::string path = tempDir + "/tts-clip-" + ids::uuid() + ".png";
  // Mode 0600 keeps the clip readable by this user alone, as the temporary folder may be shared.
  if (!files::createNew(path, png, 0600)) return std::nullopt;
  return path;
}

class X11Source : public SelectionSource {
 public:
  // The deadline is fixed here, once, so listing the types and every read after it draw on the
  // same 300 ms.
  X11Source(platform::X11SelectionReader& reader, platform::X11Selection which)
      : reader_(reader), which_(which), deadline_(std::chrono::steady_clock::now() + SpeakInputResolver::kReadBudget) {}
  std::vector<std::string> targets() override { return reader_.targets(which_, deadline_); }
  std::optional<std::string> read(const std::string& target, ReadFailure* why) override {
    platform::X11ReadFailure failure = platform::X11ReadFailure::refused;
    auto bytes = reader_.read(which_, target, deadline_, &failure);
    if (!bytes) {
      // A transfer still under way at the deadline is a large one: a silent
      // owner never starts one.
      const bool large =
          failure == platform::X11ReadFailure::tooLarge || failure == platform::X11ReadFailure::unfinished;
      *why = large ? ReadFailure::tooLarge : ReadFailure::refused;
    }
    return bytes;
  }

 private:
  platform::X11SelectionReader& reader_;
  platform::X11Selection which_;
  platform::X11SelectionReader::Deadline deadline_;
};

class X11Sources : public SelectionSources {
 public:
  explicit X11Sources(std::unique_ptr<platform::X11SelectionReader> reader) : reader_(std::move(reader)) {}
  std::size_t count() const override { return 2; }
  std::unique_ptr<SelectionSource> open(std::size_t index) override {
    const auto which = index == 0 ? platform::X11Selection::primary : platform::X11Selection::clipboard;
    if (!reader_->hasOwner(which)) return nullptr;
    return std::make_unique<X11Source>(*reader_, which);
  }

 private:
  std::unique_ptr<platform::X11SelectionReader> reader_;
};

}  // namespace

std::optional<std::string> SpeakInputResolver::firstFileOf(const std::string& uriList) {
  std::size_t start = 0;
  while (start <= uriList.size()) {
    std::size_t end = uriList.find('\n', start);
    if (end == std::string::npos) end = uriList.size();
    std::string line = uriList.substr(start, end - start);
    // Stepping past the line break also ends the loop: after the last line, start is size + 1.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    constexpr std::string_view scheme = "file://";
    if (line.compare(0, scheme.size(), scheme) != 0) continue;
    std::string rest = line.substr(scheme.size());
    // "file:///p" and "file://localhost/p" are local; another host is not.
    if (rest.compare(0, 9, "localhost") == 0) rest.erase(0, 9);
    if (rest.empty() || rest[0] != '/') continue;
    std::string path;
    bool bad = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // Both digits must lie inside the string. "%2F" becomes 2 * 16 + 15 = 47, a slash; an escape
      // cut short, such as a final "%4", drops the whole line.
      if (rest[i] == '%' && i + 2 < rest.size()) {
        const int hi = hexValue(rest[i + 1]), lo = hexValue(rest[i + 2]);
        if (hi < 0 || lo < 0) {
          bad = true;
          break;
        }
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else if (rest[i] == '%') {
        bad = true;
        break;
      } else {
        path += rest[i];
      }
    }
    // A decoded "%00" would cut the path short in any call that takes a C string, so the line is
    // passed over.
    if (bad || path.find('\0') != std::string::npos) continue;
    return path;
  }
  return std::nullopt;
}

SpeakInput SpeakInputResolver::classify(SelectionSource& source, const std::string& tempDir) {
  const std::vector<std::string> targets = source.targets();
  // Still `refused` when textOf() is reached, because each tooLarge before it returns at once. A
  // selection without a text type therefore ends as `empty`.
  ReadFailure why = ReadFailure::refused;
  if (offers(targets, "text/uri-list")) {
    if (auto list = source.read("text/uri-list", &why)) {
      // A list that names no local file is no failure: the image and text types are tried next.
      if (auto path = firstFileOf(*list)) return SpeakInput::file(*path);
    } else if (why == ReadFailure::tooLarge) {
      return SpeakInput::refused(kTooLarge);
    }
  }
  for (const char* type : kImageTargets) {
    if (!offers(targets, type)) continue;
    auto bytes = source.read(type, &why);
    if (!bytes) {
      if (why == ReadFailure::tooLarge) return SpeakInput::refused(kTooLarge);
      continue;
    }
    if (auto png = platform::reencodeAsPng(*bytes)) {
      // An image that cannot be stored is passed over, so that the pipeline
      // is never handed a file that is not there.
      if (auto path = writeClip(tempDir, *png)) return SpeakInput::image(*path);
    }
    // Once an image has been read, no other image type is tried, even if converting or storing it
    // failed; text comes next.
    break;
  }
  auto t = textOf(source, targets, &why);
  if (!t) return why == ReadFailure::tooLarge ? SpeakInput::refused(kTooLarge) : SpeakInput::empty();
  // Measured after conversion to UTF-8, which can lengthen the text: a Latin-1 byte of 0x80 or
  // above takes two bytes.
  if (t->size() > kMaxSpeakTextBytes) return SpeakInput::refused(kTooLarge);
  if (t->empty()) return SpeakInput::empty();
  return SpeakInput::text(std::move(*t));
}

SpeakInput SpeakInputResolver::resolve(SelectionSources& sources, const std::string& tempDir) {
  for (std::size_t i = 0; i < sources.count(); ++i) {
    // Opened only when its turn comes, so the clipboard's budget does not run while PRIMARY is
    // being read.
    auto source = sources.open(i);
    if (!source) continue;
    SpeakInput found = classify(*source, tempDir);
    if (found.kind != SpeakInput::Kind::empty) return found;  // `refused` included
  }
  return SpeakInput::empty();
}

SpeakInput SpeakInputResolver::resolve() {
  auto reader = platform::X11SelectionReader::open();
  if (!reader) return SpeakInput::empty();
  X11Sources sources(std::move(reader));
  std::string temp = platform::tempDir();
  while (temp.size() > 1 && temp.back() == '/') temp.pop_back();
  return resolve(sources, temp);
}

}  // namespace murla::speak
