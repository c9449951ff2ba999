#pragma once
// What speak-selection reads aloud: the selected text (the X11 PRIMARY
// selection), else what is on the clipboard, each taken in the order a file,
// an image, text. No keystroke is ever sent to another application: a copy
// chord would interrupt the job running in a terminal. Blocks for at most
// the read budget per selection plus the image conversion: call it off the
// main queue.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murla::speak {

struct SpeakInput {
  enum class Kind { text, file, image, empty, refused };
  Kind kind = Kind::empty;
  // The text (never empty), or the file's path; empty for `empty`; for
  // `refused`, why nothing is read (the user is told, and nothing else is
  // spoken in its place).
  std::string value;

  static SpeakInput text(std::string t) { return {Kind::text, std::move(t)}; }
  static SpeakInput file(std::string path) { return {Kind::file, std::move(path)}; }
  // A PNG file in the temporary folder that the pipeline removes after use.
  static SpeakInput image(std::string path) { return {Kind::image, std::move(path)}; }
  static SpeakInput empty() { return {}; }
  static SpeakInput refused(std::string why) { return {Kind::refused, std::move(why)}; }
  bool operator==(const SpeakInput&) const = default;
};

// One selection as its owner offers it. Every read shares the budget the
// source was opened with.
class SelectionSource {
 public:
  // Why a read gave nothing: the owner refused (or let go, or never
  // answered), or what it had was too large to take within the budget.
  enum class ReadFailure { refused, tooLarge };

  virtual ~SelectionSource() = default;
  // The types offered; may be empty when the owner does not list them.
  virtual std::vector<std::string> targets() = 0;
  // `why` is set when nothing comes back.
  virtual std::optional<std::string> read(const std::string& target, ReadFailure* why) = 0;
};

// The selections to look at, in order (PRIMARY, then CLIPBOARD on X11).
class SelectionSources {
 public:
  virtual ~SelectionSources() = default;
  virtual std::size_t count() const = 0;
  // Source `index`, its budget starting now; null when nobody owns it.
  virtual std::unique_ptr<SelectionSource> open(std::size_t index) = 0;
};

struct SpeakInputResolver {
  // How long one selection's owner may take to answer, in all.
  static constexpr std::chrono::milliseconds kReadBudget{300};
  // Said when a selection's data did not arrive whole within the budget
  // (or passed the read cap, or its text passed kMaxSpeakTextBytes).
  static constexpr const char* kTooLarge = "The selection is too large to read.";

  // The first of the sources that yields something; `empty` when none does.
  // A source whose data was too large ends the search with `refused`: what
  // another selection holds is not read in its place.
  // Images are written to `tempDir` as "tts-clip-<UUID>.png".
  static SpeakInput resolve(SelectionSources& sources, const std::string& tempDir);
  // PRIMARY then CLIPBOARD of this session's X display, into the temporary
  // folder; `empty` without a display.
  static SpeakInput resolve();

  // File, image, text, in that order, from one selection; `refused` when
  // the first of them offered was too large.
  static SpeakInput classify(SelectionSource& source, const std::string& tempDir);
  // The first local file path of a text/uri-list document (percent-escapes
  // decoded); nothing when it names none.
  static std::optional<std::string> firstFileOf(const std::string& uriList);
};

}  // namespace murla::speak
