#include "transcripts/opencode.h"

#include "core/files.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "transcripts/jsonl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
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

namespace {

// The folder of message `messageId`'s parts in a session folder's storage
// ("<storage>/part/<id>/"); nothing for an id that is not a plain name.
std::optional<std::string> partFolderOf(const std::string& folder, const std::string& messageId) {
  if (!isPlainId(messageId)) return std::nullopt;
  return parentOf(parentOf(folder)) + "/part/" + messageId;
}

// What one look at a message's part files found.
struct PartsSeen {
  std::optional<std::string> text;  // the text parts, joined with line feeds
  // A part file there that does not decode (empty, half-written, or caught
  // while it is written again in place) and may be a text part: its type
  // says so, or it is cut before its type. A part of another kind that does
  // not decode (a tool part cut short) holds nothing back.
  bool textUnsettled = false;
  // Of those, one whose type says text: the text that reads is not all of it.
  bool textCut = false;
};

// The top-level "type" of a part file that does not decode, read from as
// much of the object as is there; nothing when it is cut before the type.
std::optional<std::string> typeOfCutPart(std::string_view bytes) {
  struct Events {
    int depth = 0;
    bool typeNext = false;
    std::optional<std::string> type;

    bool value() {
      typeNext = false;
      return true;
    }
    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(Json::number_integer_t) { return value(); }
    bool number_unsigned(Json::number_unsigned_t) { return value(); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return value(); }
    bool binary(Json::binary_t&) { return value(); }
    bool string(Json::string_t& s) {
      if (typeNext) type = s;
      value();
      return !type;  // found: nothing more to read
    }
    bool start_object(std::size_t) {
      typeNext = false;
      ++depth;
      return true;
    }
    bool end_object() { return --depth >= 0; }
    bool start_array(std::size_t) {
      typeNext = false;
      ++depth;
      return true;
    }
    bool end_array() { return --depth >= 0; }
    bool key(Json::string_t& k) {
      typeNext = depth == 1 && k == "type";
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
  } events;
  Json::sax_parse(bytes.begin(), bytes.end(), &events, nlohmann::detail::input_format_t::json, false);
  return events.type;
}

// In the order of their names: the agent's ids sort by creation.
PartsSeen readParts(const std::string& partFolder) {
  PartsSeen seen;
  const auto parts = OpenCodeReader::messageFiles(partFolder);
  if (!parts) return seen;
  std::vector<std::string> names;
  for (const auto& p : *parts) names.push_back(p.name);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const auto bytes = files::readRegular(partFolder + "/" + name);
    if (!bytes) continue;  // gone since the listing
    const auto part = decodeObject(*bytes);
    if (!part) {
      const auto type = typeOfCutPart(*bytes);
      if (!type || *type == "text") seen.textUnsettled = true;
      if (type == std::optional<std::string>("text")) seen.textCut = true;
      continue;
    }
    if (json::getString(*part, "type") != std::optional<std::string>("text")) continue;
    if (json::getBool(*part, "synthetic") == std::optional<bool>(true)) continue;
    const auto text = json::getString(*part, "text");
    if (!text) continue;
    seen.text = seen.text ? *seen.text + "\n" + *text : *text;
  }
  return seen;
}

}  // namespace

std::optional<std::string> OpenCodeReader::partsText(const std::string& folder, const std::string& messageId) {
  const auto partFolder = partFolderOf(folder, messageId);
  if (!partFolder) return std::nullopt;
  return readParts(*partFolder).text;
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

// How long a complete message whose text does not read is waited for, by
// the reader's clock from when it was seen so: a writer that puts the text
// down after the message is done by then, while a message without text
// (tool calls only), or one whose part was cut for good (a killed write, a
// full disk), is let go (with the text of its parts that read, if any).
constexpr std::int64_t kTextWaitMs = 30000;
// Messages held at most; past it the oldest is dropped (and said).
constexpr std::size_t kMaxHeld = 64;

void mix(std::uint64_t& digest, std::string_view bytes) {
  for (const unsigned char c : bytes) {
    digest ^= c;
    digest *= 1099511628211ULL;  // FNV-1a
  }
}
void mix(std::uint64_t& digest, std::int64_t n) {
  mix(digest, std::string_view(reinterpret_cast<const char*>(&n), sizeof n));
}

// A message file and its part files as their names and stats show them:
// any write, rename or removal among them changes the look.
struct Look {
  std::uint64_t digest = 0;  // 0: unknown, the files are read again next time
  std::int64_t newestMs = 0;
};
Look lookOf(const OpenCodeReader::MessageFile& record, const std::string& partFolder, std::int64_t nowMs) {
  Look look{14695981039346656037ULL, record.mtimeMs};
  std::int64_t newestChangeNs = 0;
  auto add = [&](const OpenCodeReader::MessageFile& f) {
    mix(look.digest, f.name);
    mix(look.digest, static_cast<std::int64_t>(f.ino));
    mix(look.digest, f.size);
    mix(look.digest, f.changeNs);
    look.newestMs = std::max(look.newestMs, f.mtimeMs);
    newestChangeNs = std::max(newestChangeNs, f.changeNs);
  };
  add(record);
  const auto parts = OpenCodeReader::messageFiles(partFolder);
  mix(look.digest, parts ? std::string_view("parts") : std::string_view("none"));
  if (parts) {
    std::vector<const OpenCodeReader::MessageFile*> sorted;
    for (const auto& p : *parts) sorted.push_back(&p);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
    for (const auto* p : sorted) add(*p);
  }
  if (look.digest == 0) look.digest = 1;
  // File times come from a coarse clock: a file changed in the last moments
  // could change again and still look the same. (One changed "later" than
  // now was changed before the clock stepped back.)
  const std::int64_t sinceChangeNs = nowMs * 1000000 - newestChangeNs;
  if (sinceChangeNs >= 0 && sinceChangeNs < 100'000'000) look.digest = 0;
  return look;
}

// Why a held message was let go (unsaid, or said without a part).
enum class LetGo { partNeverWhole, noText, overCap, spokenWithoutPart };

void sayLetGo(const std::string& folder, const std::string& messageId, LetGo why) {
  const auto log = Log::shared()->child({{"class", "OpenCodeReader"}, {"method", "readSince"}});
  const Json fields = {{"input", {{"messageId", messageId}, {"transcript", folder}}}};
  switch (why) {
    case LetGo::partNeverWhole:
      log->warn("OpenCode reply let go unsaid: a part of it never read whole within 30 s", fields);
      break;
    case LetGo::noText:
      // Tool calls only, as far as can be told: nothing to hear was lost.
      log->debug("OpenCode message let go: no text came within 30 s of its last change", fields);
      break;
    case LetGo::spokenWithoutPart:
      log->warn("OpenCode reply spoken without a part of it that never read whole within 30 s", fields);
      break;
    case LetGo::overCap:
      log->warn("OpenCode reply dropped unsaid: more replies wait for their text than are kept", fields);
      break;
  }
}

// The message id of a held file, for the log: the one it was held under,
// else the name the agent gives the file.
std::string heldId(const TailOffset::Held& held) {
  if (!held.id.empty()) return held.id;
  const std::string_view name = held.name;
  return std::string(name.ends_with(".json") ? name.substr(0, name.size() - 5) : name);
}

// A complete assistant message of the later shape (no text of its own):
// the id its parts are filed under; nothing for any other message.
std::optional<std::string> completeWithoutText(const Json& object) {
  if (object.contains("content") || object.contains("text")) return std::nullopt;
  if (json::getString(object, "role") != std::optional<std::string>("assistant")) return std::nullopt;
  const Json* time = json::getObject(object, "time");
  if (time == nullptr || !time->contains("completed") || !(*time)["completed"].is_number()) return std::nullopt;
  return json::getString(object, "id");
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
    const std::int64_t changeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    found.push_back({name, ns / 1000000, static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
                     changeNs});
  }
  return found;
}

OpenCodeReader::OpenCodeReader() : OpenCodeReader(&clock::nowMillis) {}

OpenCodeReader::OpenCodeReader(Clock clock) : clock_(std::move(clock)) {}

namespace {

// Every file of a listing as accounted for, but those to be read again.
// `before` is the cursor's own set when that lists every file (no floor).
TailOffset::AccountedSet accountedOf(const std::vector<OpenCodeReader::MessageFile>& entries,
                                     const std::vector<std::string>& readAgain, std::int64_t nowMs,
                                     const TailOffset::AccountedSet& before) {
  auto accounted = std::make_shared<TailOffset::Accounted>();
  accounted->listedAtMs = nowMs;
  for (const auto& e : entries) {
    if (std::find(readAgain.begin(), readAgain.end(), e.name) == readAgain.end())
      accounted->files.emplace(e.name, e.mtimeMs);
  }
  // An idle folder keeps the set it had, and the clock it was listed by.
  if (before && before->files == accounted->files) return before;
  accounted->index();
  return accounted;
}

// A cursor restored from a stored point that summed up the files after
// those it names: the files after them now that are those count as
// accounted. The sums tell when none was added, or which one when one was
// (a file written since is stamped no later than the clock now). Otherwise
// they cannot tell: those stamped ahead of the clock were there before, and
// the others are taken as read too (a reply never said twice), and said.
TailOffset::AccountedSet withRestTold(const std::string& folder, const TailOffset::AccountedSet& accounted,
                                      const std::vector<OpenCodeReader::MessageFile>& entries, std::int64_t nowMs) {
  if (!accounted || !accounted->rest) return accounted;
  std::vector<const OpenCodeReader::MessageFile*> past;
  std::int64_t count = 0;
  std::uint64_t digest = 0;
  for (const auto& e : entries) {
    if (!accounted->pastNamed(e.name, e.mtimeMs)) continue;
    past.push_back(&e);
    ++count;
    digest += TailOffset::Accounted::fileDigest(e.name, e.mtimeMs);
  }
  const auto& rest = *accounted->rest;
  const OpenCodeReader::MessageFile* added = nullptr;
  bool told = count == rest.count && digest == rest.digest;
  if (!told && count == rest.count + 1) {
    for (const auto* p : past) {
      if (p->mtimeMs <= nowMs && digest - TailOffset::Accounted::fileDigest(p->name, p->mtimeMs) == rest.digest) {
        added = p;
        told = true;
        break;
      }
    }
  }
  auto out = std::make_shared<TailOffset::Accounted>(*accounted);
  out->rest.reset();
  out->byTime.clear();
  std::int64_t untold = 0;
  for (const auto* p : past) {
    if (p == added) continue;
    if (!told && p->mtimeMs <= nowMs) ++untold;
    out->files.emplace(p->name, p->mtimeMs);
  }
  if (untold > 0) {
    Log::shared()
        ->child({{"class", "OpenCodeReader"}, {"method", "readSince"}})
        ->warn("OpenCode files stamped ahead of the clock: which of them were written while stopped cannot be told; "
               "taken as read",
               {{"input", {{"transcript", folder}, {"files", untold}}}});
  }
  return out;
}

}  // namespace

TailOffset OpenCodeReader::initialOffset(const std::string& folder) const {
  const auto entries = messageFiles(folder);
  if (!entries) return TailOffset::unixMs(0);
  std::int64_t newest = 0;
  for (const auto& e : *entries) newest = std::max(newest, e.mtimeMs);
  auto names = std::make_shared<std::vector<std::string>>();
  for (const auto& e : *entries) {
    if (e.mtimeMs == newest) names->push_back(e.name);
  }
  return TailOffset::unixMs(newest, std::move(names), nullptr, accountedOf(*entries, {}, clock_(), nullptr));
}

TailRead OpenCodeReader::readSince(const std::string& folder, const TailOffset& offset) const {
  const std::int64_t cursor = offset.intValue();
  auto entries = messageFiles(folder);
  if (!entries) return TailRead{{}, offset};
  const bool timed = offset.kind() == TailOffset::Kind::UnixMs;
  // The names already delivered at the cursor's millisecond; with none
  // known (a cursor restored from a plain number), all of them.
  const TailOffset::NameSet& seen = timed ? offset.deliveredAtCursor() : nullptr;
  const TailOffset::HeldSet& held = timed ? offset.held() : nullptr;
  const std::int64_t nowMs = clock_();
  const TailOffset::AccountedSet accounted = timed ? withRestTold(folder, offset.accounted(), *entries, nowMs) : nullptr;
  auto heldAs = [&](const std::string& name) -> const TailOffset::Held* {
    if (!held) return nullptr;
    const auto it = std::find_if(held->begin(), held->end(), [&](const TailOffset::Held& h) { return h.name == name; });
    return it == held->end() ? nullptr : &*it;
  };
  auto isNew = [&](const MessageFile& e) {
    // What the cursor accounted for decides; one that knows none of it has
    // only its time to go by.
    if (accounted) return !accounted->has(e.name, e.mtimeMs);
    if (e.mtimeMs > cursor) return true;
    if (e.mtimeMs < cursor || !seen) return false;
    return std::find(seen->begin(), seen->end(), e.name) == seen->end();
  };
  struct Candidate {
    MessageFile file;
    bool fresh;                     // not accounted for as it is now
    const TailOffset::Held* before;  // how the cursor holds it, if it does
  };
  std::vector<Candidate> candidates;
  for (const auto& e : *entries) {
    const bool fresh = isNew(e);
    const TailOffset::Held* before = heldAs(e.name);
    if (fresh || before) candidates.push_back({e, fresh, before});
  }
  const bool listedWhole = accounted && accounted->floor == std::numeric_limits<std::int64_t>::min();
  if (candidates.empty() && (!held || held->empty()) && listedWhole) return TailRead{{}, offset};
  // By time; files of one millisecond by name, which is their creation order.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.file.mtimeMs != b.file.mtimeMs ? a.file.mtimeMs < b.file.mtimeMs : a.file.name < b.file.name;
  });
  // Never earlier than the cursor: a file stamped before it (a clock that
  // stepped back) is delivered without taking the time back.
  std::int64_t newest = cursor;
  for (const auto& c : candidates) {
    if (c.fresh) newest = std::max(newest, c.file.mtimeMs);
  }
  std::vector<std::string> readAgain;
  auto stillHeld = std::make_shared<std::vector<TailOffset::Held>>();
  std::vector<TranscriptRecord> records;
  // When a wait that was to end at `letGoMs` ends now: never later than a
  // whole wait from now (the clock stepped back since it was set); one not
  // set yet (restored from a stored point) begins now.
  auto waitEnd = [&](std::int64_t letGoMs) {
    return letGoMs == 0 ? nowMs + kTextWaitMs : std::min(letGoMs, nowMs + kTextWaitMs);
  };
  // Held until `letGoMs`, or let go now and said once.
  auto hold = [&](TailOffset::Held h, LetGo why) {
    if (nowMs < h.letGoMs)
      stillHeld->push_back(std::move(h));
    else
      sayLetGo(folder, heldId(h), why);
  };
  for (auto& c : candidates) {
    const MessageFile& e = c.file;
    auto read = files::readRegular(folder + "/" + e.name);
    std::optional<std::string> bytes;
    if (read) bytes = std::move(read).value();
    auto object = bytes ? decodeObject(*bytes) : std::nullopt;
    // A file caught between its truncation and its write is not complete
    // JSON yet: it stays new for a while, so a write that lands in the same
    // millisecond is still read.
    const bool retry = bytes && !object && nowMs - e.mtimeMs < kUnfinishedRetryMs;
    if (c.fresh && retry) readAgain.push_back(e.name);
    if (!bytes) continue;
    if (!object && c.before) {
      // A held message caught while it is written again: read once it is whole.
      hold({e.name, 0, waitEnd(c.before->letGoMs), c.before->id}, LetGo::partNeverWhole);
      continue;
    }
    const auto id = object ? completeWithoutText(*object) : std::nullopt;
    const auto partFolder = id ? partFolderOf(folder, *id) : std::nullopt;
    if (!partFolder) {
      // Anything but a complete message of the later shape is taken as it is.
      if (c.fresh) records.push_back(TranscriptRecord::jsonl(std::move(*bytes)));
      continue;
    }
    const Look look = lookOf(e, *partFolder, nowMs);
    const bool unchanged = c.before && c.before->look != 0 && c.before->look == look.digest;
    if (unchanged && nowMs < c.before->letGoMs) {
      // Nothing changed: still waiting for its text.
      stillHeld->push_back({c.before->name, c.before->look, waitEnd(c.before->letGoMs), c.before->id});
      continue;
    }
    const PartsSeen parts = readParts(*partFolder);
    const bool hasText = parts.text && !text::trimWhitespaceAndNewlines(*parts.text).empty();
    // Its text cannot be read yet: waited for 30 s by the reader's clock from
    // when it was seen so (first, or changed). A message whose parts all read
    // and hold no text (tool calls only) is waited for from its last change,
    // a time ahead of the clock counting as now: one changed long ago gets
    // no text any more.
    std::int64_t letGoMs = nowMs + kTextWaitMs;
    if (unchanged)
      letGoMs = waitEnd(c.before->letGoMs);
    else if (!parts.textUnsettled)
      letGoMs = std::min(look.newestMs, nowMs) + kTextWaitMs;
    // Its text folded in as "content", so that the record stands alone:
    // once every part that may be text reads, or, when the wait ends, the
    // text that reads unless a text part is cut (a part left empty, or cut
    // before its type, may be no text at all).
    const bool lettingGo = parts.textUnsettled && nowMs >= letGoMs;
    if (hasText && (!parts.textUnsettled || (lettingGo && !parts.textCut))) {
      if (lettingGo) sayLetGo(folder, *id, LetGo::spokenWithoutPart);
      (*object)["content"] = *parts.text;
      records.push_back(TranscriptRecord::jsonl(json::compact(*object).value_or(std::move(*bytes))));
      continue;
    }
    hold({e.name, look.digest, letGoMs, *id}, parts.textUnsettled ? LetGo::partNeverWhole : LetGo::noText);
  }
  if (stillHeld->size() > kMaxHeld) {
    const auto over = static_cast<std::ptrdiff_t>(stillHeld->size() - kMaxHeld);
    for (auto it = stillHeld->begin(); it != stillHeld->begin() + over; ++it) sayLetGo(folder, heldId(*it), LetGo::overCap);
    stillHeld->erase(stillHeld->begin(), stillHeld->begin() + over);
  }
  // The names of the newest millisecond, all taken (a file of it written
  // later is new); those to be read again are left out.
  auto names = std::make_shared<std::vector<std::string>>();
  for (const auto& e : *entries) {
    if (e.mtimeMs == newest && std::find(readAgain.begin(), readAgain.end(), e.name) == readAgain.end())
      names->push_back(e.name);
  }
  std::sort(names->begin(), names->end());
  TailOffset::HeldSet holding = stillHeld->empty() ? nullptr : TailOffset::HeldSet(std::move(stillHeld));
  return TailRead{std::move(records),
                  TailOffset::unixMs(newest, std::move(names), std::move(holding),
                                     accountedOf(*entries, readAgain, nowMs, listedWhole ? accounted : nullptr))};
}

}  // namespace murla::transcripts
