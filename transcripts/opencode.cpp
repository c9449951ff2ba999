#include "transcripts/opencode.h"

#include "core/files.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/text.h"
#include "transcripts/jsonl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace murla::transcripts {

namespace {

// How long a file that does not decode yet is tried again: a writer
// finishes well within it, a file broken for good is let go.
constexpr std::int64_t kUnfinishedRetryMs = 2000;

// A message id used as a folder name: only the characters the agent's ids
// are made of, so a crafted file cannot point the reader elsewhere.
bool isPlainId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string parentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

// In the order of their names: the agent's ids sort by creation.
std::optional<std::string> OpenCodeReader::partsText(const std::string& folder, const std::string& messageId) {
  if (!isPlainId(messageId)) return std::nullopt;
  const std::string partFolder = parentOf(parentOf(folder)) + "/part/" + messageId;
  const auto parts = OpenCodeReader::messageFiles(partFolder);
  if (!parts) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& p : *parts) names.push_back(p.name);
  std::sort(names.begin(), names.end());
  std::optional<std::string> joined;
  for (const auto& name : names) {
    const auto bytes = files::readRegular(partFolder + "/" + name);
    if (!bytes) continue;
    const auto part = decodeObject(*bytes);
    if (!part || json::getString(*part, "type") != std::optional<std::string>("text")) continue;
    if (json::getBool(*part, "synthetic") == std::optional<bool>(true)) continue;
    const auto text = json::getString(*part, "text");
    if (!text) continue;
    joined = joined ? *joined + "\n" + *text : *text;
  }
  return joined;
}

std::optional<std::string> OpenCodeReader::sessionDirectory(const std::string& folder) {
  // A session record is a few hundred bytes; anything far larger is not one.
  static constexpr std::size_t kMaxRecordBytes = 1 << 20;
  std::string id = folder;
  while (id.size() > 1 && id.back() == '/') id.pop_back();
  id = id.substr(id.rfind('/') + 1);
  if (!isPlainId(id)) return std::nullopt;
  const std::string sessions = parentOf(parentOf(folder)) + "/session";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(sessions.c_str()), &::closedir);
  if (!dir) {
    files::noteOpenFailure(errno);
    return std::nullopt;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view project = entry->d_name;
    if (project == "." || project == "..") continue;
    const std::string path = sessions + "/" + std::string(project) + "/" + id + ".json";
    const auto bytes = files::readRegularRange(path, 0, kMaxRecordBytes);
    if (!bytes) continue;
    const auto record = json::parseObject(*bytes);
    if (!record) continue;
    if (auto directory = json::getString(*record, "directory"); directory && !directory->empty()) return directory;
  }
  return std::nullopt;
}

namespace {

// A message file of the later shape: an assistant message without text of
// its own. When it is complete, its text parts are folded in as "content" so
// that the record stands alone; before that it is passed on as it is and
// yields nothing.
std::string withPartsFolded(const std::string& folder, std::string bytes) {
  auto object = decodeObject(bytes);
  if (!object || object->contains("content") || object->contains("text")) return bytes;
  if (json::getString(*object, "role") != std::optional<std::string>("assistant")) return bytes;
  const Json* time = json::getObject(*object, "time");
  if (time == nullptr || !time->contains("completed") || !(*time)["completed"].is_number()) return bytes;
  const auto id = json::getString(*object, "id");
  if (!id) return bytes;
  const auto text = OpenCodeReader::partsText(folder, *id);
  if (!text) return bytes;
  (*object)["content"] = *text;
  return json::compact(*object).value_or(std::move(bytes));
}

// The ".json" names of the folders read lately, kept while a folder's own
// modification and change times stay the same (no file added, removed or
// renamed), so that an idle folder is not listed again on every read. A file
// rewritten in place leaves them alone: its own time is still looked at.
class NameListing {
 public:
  static NameListing& shared() {
    static NameListing* listing = new NameListing();  // readers may run until exit
    return *listing;
  }

  std::shared_ptr<const std::vector<std::string>> names(const std::string& folder, int dirFd) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0) return nullptr;
    const Stamp stamp{static_cast<std::uint64_t>(st.st_ino), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                      st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = entries_.find(folder);
      if (it != entries_.end() && it->second.stamp == stamp) return it->second.names;
    }
    auto listed = list(dirFd);
    if (!listed) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= kCapacity && entries_.find(folder) == entries_.end()) entries_.clear();
    entries_[folder] = {stamp, listed};
    return listed;
  }

 private:
  static constexpr std::size_t kCapacity = 256;
  struct Stamp {
    std::uint64_t ino;
    std::int64_t mtimeSec, mtimeNsec, ctimeSec, ctimeNsec;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    Stamp stamp;
    std::shared_ptr<const std::vector<std::string>> names;
  };

  static std::shared_ptr<const std::vector<std::string>> list(int dirFd) {
    const int fd = ::dup(dirFd);
    if (fd < 0) {
      files::noteOpenFailure(errno);  // a read that met it is tried again
      return nullptr;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
    if (!dir) {
      ::close(fd);
      return nullptr;
    }
    auto names = std::make_shared<std::vector<std::string>>();
    while (const dirent* entry = ::readdir(dir.get())) {
      if (std::string_view(entry->d_name).ends_with(".json")) names->emplace_back(entry->d_name);
    }
    return names;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace

RecordFacts OpenCodeRecordDecoder::factsOf(const Json& object) {
  RecordFacts facts;
  facts.role = roleNamed(stringAt(object, "role"));
  if (const Json* path = json::getObject(object, "path")) facts.cwd = stringAt(*path, "cwd").value_or("");
  facts.plainText = stringAt(object, "content");
  facts.textBlocks = contentTexts(object, [](const Json&) { return true; });
  if (!facts.textBlocks) {
    if (const auto text = stringAt(object, "text")) facts.textBlocks = std::vector<std::string_view>{*text};
  }
  return facts;
}

std::span<const std::string_view> OpenCodeRecordDecoder::turnMarkers() const {
  return roleTurnMarkers();
}

bool OpenCodeRecordDecoder::mayHoldAssistantTurn(std::string_view line) const {
  return mayHoldWord(line, "assistant");
}

std::optional<HistoryMessage> OpenCodeParser::parse(const TranscriptRecord& record) const {
  return parseRecord(record, &parseObject);
}

std::optional<HistoryMessage> OpenCodeParser::parseObject(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  if (json::getString(object, "role") != std::optional<std::string>("assistant")) return std::nullopt;
  auto raw = contentText(object, [](const Json& part) { return json::getString(part, "text"); });
  if (!raw) raw = json::getString(object, "text");
  std::string text = text::trimWhitespaceAndNewlines(raw.value_or(""));
  if (text.empty()) return std::nullopt;
  std::string id = json::getString(object, "id").value_or("");
  if (id.empty()) id = md5Prefix16(text + json::getString(object, "createdAt").value_or(""));
  return HistoryMessage{std::move(id), std::move(text), clock::TimePoint{}};
}

std::optional<std::vector<OpenCodeReader::MessageFile>> OpenCodeReader::messageFiles(const std::string& folder) {
  auto dirFd = files::open(folder, O_RDONLY | O_DIRECTORY);
  if (!dirFd) return std::nullopt;
  const auto names = NameListing::shared().names(folder, dirFd->get());
  if (!names) return std::nullopt;
  std::vector<MessageFile> found;
  found.reserve(names->size());
  for (const auto& name : *names) {
    struct stat st {};
    // Only regular files: a FIFO or a device named like a message would
    // block the read or never end it.
    if (::fstatat(dirFd->get(), name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    // Whole milliseconds, cut towards zero.
    const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    found.push_back({name, ns / 1000000});
  }
  return found;
}

TailOffset OpenCodeReader::initialOffset(const std::string& folder) const {
  const auto entries = messageFiles(folder);
  if (!entries || entries->empty()) return TailOffset::unixMs(0);
  std::int64_t newest = 0;
  for (const auto& e : *entries) newest = std::max(newest, e.mtimeMs);
  auto names = std::make_shared<std::vector<std::string>>();
  for (const auto& e : *entries) {
    if (e.mtimeMs == newest) names->push_back(e.name);
  }
  return TailOffset::unixMs(newest, std::move(names));
}

TailRead OpenCodeReader::readSince(const std::string& folder, const TailOffset& offset) const {
  const std::int64_t cursor = offset.intValue();
  auto entries = messageFiles(folder);
  if (!entries) return TailRead{{}, offset};
  // The names already delivered at the cursor's millisecond; with none
  // known (a cursor restored from a plain number), all of them.
  const TailOffset::NameSet& seen = offset.kind() == TailOffset::Kind::UnixMs ? offset.deliveredAtCursor() : nullptr;
  auto isNew = [&](const MessageFile& e) {
    if (e.mtimeMs > cursor) return true;
    if (e.mtimeMs < cursor || !seen) return false;
    return std::find(seen->begin(), seen->end(), e.name) == seen->end();
  };
  std::vector<MessageFile> fresh;
  for (auto& e : *entries) {
    if (isNew(e)) fresh.push_back(std::move(e));
  }
  if (fresh.empty()) return TailRead{{}, offset};
  // By time; files of one millisecond by name, which is their creation order.
  std::sort(fresh.begin(), fresh.end(), [](const MessageFile& a, const MessageFile& b) {
    return a.mtimeMs != b.mtimeMs ? a.mtimeMs < b.mtimeMs : a.name < b.name;
  });
  const std::int64_t newest = fresh.back().mtimeMs;
  const std::int64_t nowMs = clock::nowMillis();
  auto delivered = std::make_shared<std::vector<std::string>>();
  if (newest == cursor && seen) *delivered = *seen;
  std::vector<TranscriptRecord> records;
  for (const auto& e : fresh) {
    auto read = files::readRegular(folder + "/" + e.name);
    std::optional<std::string> bytes;
    if (read) bytes = std::move(read).value();
    // A file caught between its truncation and its write is not complete
    // JSON yet: it stays new while it is among the newest, so a write that
    // lands in the same millisecond is still read.
    const bool complete = bytes && decodeObject(*bytes).has_value();
    const bool retry = bytes && !complete && nowMs - e.mtimeMs < kUnfinishedRetryMs;
    if (e.mtimeMs == newest && !retry) delivered->push_back(e.name);
    if (!bytes) continue;
    records.push_back(TranscriptRecord::jsonl(complete ? withPartsFolded(folder, std::move(*bytes)) : std::move(*bytes)));
  }
  return TailRead{std::move(records), TailOffset::unixMs(newest, std::move(delivered))};
}

}  // namespace murla::transcripts
