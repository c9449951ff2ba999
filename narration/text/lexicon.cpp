#include "narration/text/lexicon.h"

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

namespace murla {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Keeps an unusable profile's bytes under a name of its own before a new
// list replaces it, so nothing the user wrote is lost. Empty on success.
std::string preserveUnusableProfile(const std::string& path) {
  const std::string stem = path + ".invalid-" + std::to_string(static_cast<long long>(::time(nullptr)));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string aside = attempt == 0 ? stem : stem + "-" + std::to_string(attempt);
    if (::link(path.c_str(), aside.c_str()) == 0) return {};
    if (errno == EEXIST) continue;
    // No hard links here: fall back to a copy, made exclusively so that an
    // earlier copy under the same name is never overwritten.
    auto bytes = files::readRegular(path, Lexicon::maxFileBytes);
    if (!bytes) return bytes.message();
    Status made = files::createNew(aside, *bytes, 0600);
    if (made.code() == EEXIST) continue;
    if (!made) return errnoText(made.code());
    return {};
  }
  return "no free name for a copy";
}

const LogPtr& lexiconLog() {
  static const LogPtr log = Log::shared()->child({{"class", "Lexicon"}});
  return log;
}

struct FileStamp {
  double mtime = -1;
  long long size = -1;
  long long inode = -1;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  FileStamp s;
  s.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  s.size = static_cast<long long>(st.st_size);
  // A save renames a new file into place, so the inode changes on every save
  // even when the time and size happen to match the previous one.
  s.inode = static_cast<long long>(st.st_ino);
  return s;
}

struct CacheSlot {
  FileStamp stamp;
  Lexicon::CompiledPtr compiled;
};

std::mutex& cacheLock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, CacheSlot>& cache() {
  static std::map<std::string, CacheSlot> slots;
  return slots;
}

}  // namespace

std::string Lexicon::defaultDirectory() { return platform::claudeTtsDir(); }

std::string Lexicon::profilePath(const std::string& dir) { return dir + "/" + profileBasename; }

std::optional<std::string> Lexicon::validateEntry(std::string_view match, std::string_view say) {
  const std::size_t matchLength = text::utf16Length(match);
  if (matchLength == 0) return "match must be 1..64 characters";
  if (matchLength > maxMatchChars) return "match too long (max 64 characters)";
  if (text::trimWhitespaceAndNewlines(match).empty()) return "match must not be whitespace-only";
  if (text::utf16Length(say) > maxSayChars) return "say too long (max 256 characters)";
  return std::nullopt;
}

std::vector<Lexicon::Entry> Lexicon::sanitize(const std::vector<Entry>& entries) {
  std::vector<Entry> kept;
  for (const Entry& e : entries) {
    if (kept.size() >= maxEntries) break;
    if (validateEntry(e.match, e.say)) continue;
    kept.push_back(e);
  }
  return kept;
}

Lexicon::LoadResult Lexicon::loadDetailed(const std::string& dir) {
  LoadResult result;
  // Read as other programs' files are: a pipe, a device or a link to one is
  // refused without waiting, and no more than a full list can take is read.
  auto bytes = files::readRegular(profilePath(dir), maxFileBytes);
  if (!bytes) {
    // ENOTDIR: a folder on the way is a file, so there is no profile either.
    const bool missing = bytes.code() == ENOENT || bytes.code() == ENOTDIR;
    result.status = missing ? FileStatus::Missing : FileStatus::Unreadable;
    if (bytes.code() == EINVAL) {
      result.problem = "not a regular file";
    } else if (bytes.code() == EFBIG) {
      result.problem = "larger than " + std::to_string(maxFileBytes / (1024 * 1024)) + " MiB";
    } else if (!missing) {
      result.problem = errnoText(bytes.code());
    }
    return result;
  }
  json::Fault fault = json::Fault::notJson;
  auto root = json::parse(*bytes, &fault);
  if (!root) {
    result.status = FileStatus::Malformed;
    result.problem = json::describe(fault);
    return result;
  }
  if (!root->is_object()) {
    result.status = FileStatus::Malformed;
    result.problem = "not a JSON object";
    return result;
  }
  result.status = FileStatus::Ok;
  auto it = root->find("lexicon");
  if (it == root->end()) return result;
  if (!it->is_array()) {
    result.status = FileStatus::Malformed;
    result.problem = "\"lexicon\" is not a list";
    return result;
  }
  for (const Json& element : *it) {
    if (result.entries.size() >= maxEntries) break;
    if (!element.is_object()) continue;
    auto match = json::getString(element, "match");
    auto say = json::getString(element, "say");
    if (!match || !say) continue;
    if (validateEntry(*match, *say)) continue;
    result.entries.push_back({*match, *say});
  }
  return result;
}

std::vector<Lexicon::Entry> Lexicon::load(const std::string& dir) { return loadDetailed(dir).entries; }

std::vector<Lexicon::Entry> Lexicon::save(const std::string& dir, const std::vector<Entry>& entries,
                                          std::string* error) {
  std::vector<Entry> clean = sanitize(entries);
  if (error) error->clear();
  auto fail = [&](std::string why) {
    lexiconLog()->warn("profile save failed; the old file stays in force",
                       {{"method", "save"}, {"input", {{"dir", dir}, {"error", why}}}});
    if (error) *error = std::move(why);
    return clean;
  };

  (void)files::makeFolders(dir);  // a failure shows up at the write

  Json list = Json::array();
  for (const Entry& e : clean) list.push_back({{"match", e.match}, {"say", e.say}});
  Json root = {{"lexicon", list}, {"version", 1}};
  auto encoded = json::pretty(root);
  if (!encoded) return fail("could not encode the lexicon");
  encoded->push_back('\n');

  // The user's own list: on disk, rename included, before the call returns.
  if (auto written = files::writeAtomically(profilePath(dir), *encoded, {0600, files::Sync::FileAndFolder});
      !written) {
    return fail(written.message());
  }
  return clean;
}

std::optional<std::string> Lexicon::addEntry(std::string_view match, std::string_view say,
                                             const std::string& dir) {
  if (auto problem = validateEntry(match, say)) return problem;
  LoadResult loaded = loadDetailed(dir);
  if (loaded.status == FileStatus::Unreadable) {
    return "could not read " + profilePath(dir) + " (" + loaded.problem + "); nothing was changed";
  }
  std::vector<Entry> entries = std::move(loaded.entries);
  Entry entry{std::string(match), std::string(say)};
  const std::string key = text::lowercased(match);

  auto found = std::find_if(entries.begin(), entries.end(),
                            [&](const Entry& e) { return text::lowercased(e.match) == key; });
  if (found != entries.end()) {
    *found = entry;
  } else if (entries.size() < maxEntries) {
    entries.push_back(entry);
  } else {
    return "lexicon is full (max 500 entries)";
  }

  if (loaded.status == FileStatus::Malformed) {
    // The new list would replace what the user wrote by hand; keep it aside.
    const std::string path = profilePath(dir);
    if (std::string why = preserveUnusableProfile(path); !why.empty()) {
      return "could not keep a copy of the unusable " + path + " (" + why + "); nothing was changed";
    }
    lexiconLog()->warn("unusable profile kept aside before saving",
                       {{"method", "addEntry"}, {"input", {{"path", path}, {"problem", loaded.problem}}}});
  }

  std::string error;
  save(dir, entries, &error);
  if (!error.empty()) return "could not save the lexicon: " + error;
  return std::nullopt;
}

bool Lexicon::removeEntry(std::string_view match, const std::string& dir, std::string* error) {
  if (error) error->clear();
  std::vector<Entry> entries = load(dir);
  const std::string key = text::lowercased(match);
  const std::size_t before = entries.size();
  std::erase_if(entries, [&](const Entry& e) { return text::lowercased(e.match) == key; });
  if (entries.size() == before) return false;
  std::string why;
  save(dir, entries, &why);
  if (!why.empty()) {
    if (error) *error = "could not save the lexicon: " + why;
    return false;
  }
  return true;
}

Lexicon::CompiledPtr Lexicon::compile(const std::vector<Entry>& entries) {
  std::vector<Entry> clean = sanitize(entries);
  if (clean.empty()) return nullptr;

  // Longest match first (stable: equal lengths keep file order), so that the
  // first alternative to match at a position is the longest entry.
  std::vector<std::pair<std::size_t, const Entry*>> order;
  order.reserve(clean.size());
  for (const Entry& e : clean) order.emplace_back(text::utf16Length(e.match), &e);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

  auto compiled = std::make_shared<Compiled>();
  std::string alternatives;
  for (const auto& [length, entry] : order) {
    std::string key = text::lowercased(entry->match);
    if (compiled->sayFor.count(key)) continue;
    compiled->sayFor.emplace(std::move(key), entry->say);
    if (!alternatives.empty()) alternatives += '|';
    alternatives += text::Regex::escape(entry->match);
  }
  const std::string pattern = "(?<![A-Za-z0-9_])(?:" + alternatives + ")(?![A-Za-z0-9_])";
  compiled->regex = text::Regex::tryCompile(pattern, text::Regex::CaseInsensitive);
  if (!compiled->regex) return nullptr;
  return compiled;
}

std::string Lexicon::apply(std::string_view input, const Compiled* compiled) {
  // The match offsets come back in bytes of valid UTF-8: bad sequences are
  // made U+FFFD first (as the matcher itself reads them), so the offsets
  // fit the text and the words around them still change.
  std::string valid;
  if (!text::isValidUtf8(input)) {
    valid = text::replacingInvalidUtf8(input);
    input = valid;
  }
  if (!compiled || !compiled->regex || input.empty()) return std::string(input);
  const auto matches = compiled->regex->allMatches(input);
  if (matches.empty()) return std::string(input);
  std::string out;
  out.reserve(input.size());
  std::size_t last = 0;
  for (const auto& m : matches) {
    out.append(input.substr(last, m.begin - last));
    const std::string_view found = input.substr(m.begin, m.end - m.begin);
    auto say = compiled->sayFor.find(text::lowercased(found));
    // The say text goes in as it stands: never as a template.
    if (say != compiled->sayFor.end()) {
      out += say->second;
    } else {
      out.append(found);
    }
    last = m.end;
  }
  out.append(input.substr(last));
  return out;
}

Lexicon::CompiledPtr Lexicon::loadCompiledCached(const std::string& dir) {
  const FileStamp stamp = stampOf(profilePath(dir));  // read before the lock
  std::lock_guard<std::mutex> guard(cacheLock());
  auto& slots = cache();
  auto it = slots.find(dir);
  if (it != slots.end() && it->second.stamp == stamp) return it->second.compiled;

  CompiledPtr result;
  if (stamp.mtime >= 0) {
    LoadResult loaded = loadDetailed(dir);
    if (loaded.status == FileStatus::Unreadable || loaded.status == FileStatus::Malformed) {
      lexiconLog()->warn("profile unusable; pronunciation lexicon off until it is fixed",
                         {{"method", "loadCompiledCached"},
                          {"input", {{"path", profilePath(dir)}, {"problem", loaded.problem}}}});
    }
    result = compile(loaded.entries);
  }
  slots[dir] = CacheSlot{stamp, result};
  return result;
}

std::string Lexicon::applyToSynthText(std::string_view text, const std::string& dir) {
  return apply(text, loadCompiledCached(dir));
}

}  // namespace murla
