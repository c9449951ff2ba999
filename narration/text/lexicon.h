#pragma once
// The user's pronunciation lexicon: whole-word replacements kept in
// ~/.claude/tts/profile.json, compiled into one case-insensitive expression and
// applied to text just before it is synthesised. Entries are data: a match
// always stands for itself and a say text is inserted exactly as written.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace murla {

namespace text {
class Regex;
}

class Lexicon {
 public:
  Lexicon() = delete;

  static constexpr const char* profileBasename = "profile.json";
  static constexpr std::size_t maxEntries = 500;
  // Lengths in UTF-16 code units.
  static constexpr std::size_t maxMatchChars = 64;
  static constexpr std::size_t maxSayChars = 256;
  // A full list written out by hand, every character escaped, stays under a
  // megabyte; a larger file is refused unread.
  static constexpr std::size_t maxFileBytes = std::size_t{4} << 20;

  struct Entry {
    std::string match;  // the written form to find
    std::string say;    // what is spoken instead (may be empty)
    bool operator==(const Entry&) const = default;
  };

  struct Compiled {
    std::shared_ptr<const text::Regex> regex;
    std::unordered_map<std::string, std::string> sayFor;  // lower-cased match -> say
  };
  using CompiledPtr = std::shared_ptr<const Compiled>;

  // How a profile file read out.
  enum class FileStatus { Ok, Missing, Unreadable, Malformed };
  struct LoadResult {
    std::vector<Entry> entries;
    FileStatus status = FileStatus::Missing;
    std::string problem;  // why the file could not be used, when it could not
  };

  // $HOME (when set, even empty; else the account's home) + "/.claude/tts",
  // computed on every call.
  static std::string defaultDirectory();
  static std::string profilePath(const std::string& dir);

  // Empty for a usable pair; otherwise says which rule it breaks first.
  static std::optional<std::string> validateEntry(std::string_view match, std::string_view say);
  // The valid entries in order, at most maxEntries of them.
  static std::vector<Entry> sanitize(const std::vector<Entry>& entries);

  // The entries of <dir>/profile.json; empty on any problem. Never fails.
  static std::vector<Entry> load(const std::string& dir = defaultDirectory());
  // The same, with how the file read out.
  static LoadResult loadDetailed(const std::string& dir = defaultDirectory());

  // Writes the sanitised list atomically (temporary file, then rename) and
  // returns it. When `error` is given it receives why the write failed, or is
  // cleared on success; a failed write leaves the old file in force.
  static std::vector<Entry> save(const std::string& dir, const std::vector<Entry>& entries,
                                 std::string* error = nullptr);

  // Adds or (when a match equal ignoring case exists) replaces an entry.
  // Nothing on success, else a message; a failed write is a message too.
  static std::optional<std::string> addEntry(std::string_view match, std::string_view say,
                                             const std::string& dir = defaultDirectory());
  // Removes every entry whose match equals `match` ignoring case. True when
  // something was removed and written; a failed write gives false and the
  // reason in `error`.
  static bool removeEntry(std::string_view match, const std::string& dir = defaultDirectory(),
                          std::string* error = nullptr);

  // One expression for all valid entries; nothing when none is valid.
  static CompiledPtr compile(const std::vector<Entry>& entries);
  // Rewrites every whole-word match in one left-to-right pass. Never fails:
  // text that is not valid UTF-8 comes out with U+FFFD for each bad sequence.
  static std::string apply(std::string_view text, const Compiled* compiled);
  static std::string apply(std::string_view text, const CompiledPtr& compiled) {
    return apply(text, compiled.get());
  }

  // The compiled lexicon of a folder, read again only when its file changed.
  static CompiledPtr loadCompiledCached(const std::string& dir = defaultDirectory());
  static std::string applyToSynthText(std::string_view text, const std::string& dir = defaultDirectory());
};

}  // namespace murla
