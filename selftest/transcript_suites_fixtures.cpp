/*
 * Builds scratch transcripts for the suites and reduces what the readers return to (messageId,
 * text) pairs. The document writers serialise a Json value and hand it to replaceFile, while
 * append grows a file in place. parsedMessages reads forward through a tail reader and
 * pagerMessagesOldestFirst reads backward through the pager, both ending in messagePair, so the
 * two lists can be compared directly. The recorders collect a tailer's deliveries and offsets in
 * vectors the suite inspects afterwards.
 */
#include "selftest/transcript_suites_fixtures.h"

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "search/jsonl_tail.h"
#include "transcripts/session_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace murla::selftest {

namespace {

// Rewrites the file in place (same inode), as an agent rewriting its
// transcript does; a failure shows in the suite's checks.
void replaceFile(const std::string& path, std::string_view bytes) {
  if (auto fd = files::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644)) files::writeAll(fd->get(), bytes, path);
}

void setMtimeMs(const std::string& path, std::int64_t ms) {
  timespec times[2];
  // UTIME_OMIT leaves the access time alone, so only the modification time changes.
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  // Floor division keeps times before 1970 consistent.
  std::int64_t sec = ms / 1000;
  std::int64_t rem = ms % 1000;
  // Integer division truncates toward zero, but tv_nsec must not be negative. For -1 ms, sec 0 and
  // rem -1 become sec -1 and rem 999, which is 999000000 ns.
  if (rem < 0) {
    rem += 1000;
    sec -= 1;
  }
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = static_cast<long>(rem * 1000000);
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A value that cannot be serialised becomes an empty string, so the writers then leave an empty
// file.
std::string serialised(const Json& value) { return json::compact(value).value_or(std::string()); }

}  // namespace

std::int64_t fileSizeOf(const std::string& path) {
  struct stat st {};
  // -1 keeps a missing file apart from an empty one, whose size is 0.
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

void TranscriptFile::append(std::string_view text) const {
  // Opened without O_TRUNC, so the existing bytes stay. The offset starts at 0, so without the
  // seek to the end the write would overwrite the beginning.
  auto fd = files::open(path_, O_WRONLY);
  if (!fd) {
    replaceFile(path_, text);
    return;
  }
  ::lseek(fd->get(), 0, SEEK_END);
  files::writeAll(fd->get(), text, path_);
}

void TranscriptFile::writeWhole(std::string_view bytes) const { replaceFile(path_, bytes); }

std::function<std::string()> TranscriptFile::urlProvider() const {
  // The path is copied into the lambda, so the provider may outlive this object.
  return [path = path_] { return path; };
}

void TranscriptFile::remove() const { ::unlink(path_.c_str()); }

void writeDoc(const std::vector<Json>& messages, const std::string& path) {
  Json doc = Json::object();
  doc["messages"] = Json(messages);
  doc["sessionId"] = "wd-session";
  replaceFile(path, serialised(doc));
}

void writeArr(const std::vector<Json>& items, const std::string& path) {
  replaceFile(path, serialised(Json(items)));
}

void writeMsg(const Json& message, const std::string& name, std::int64_t mtimeMs, const std::string& folder) {
  const std::string path = folder + "/" + name;
  replaceFile(path, serialised(message));
  // Must follow the write, which itself sets the modification time to now.
  setMtimeMs(path, mtimeMs);
}

void writeOpencode(const std::string& folder, const std::string& name, const Json& message, clock::TimePoint mtime) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(mtime.time_since_epoch()).count();
  writeMsg(message, name, ms, folder);
}

MessagePair messagePair(const transcripts::HistoryMessage& message) { return {message.messageId, message.text}; }

MessagePair goldenEntryPair(const Json& entry) {
  if (!entry.is_object()) return {};
  return {json::getString(entry, "messageId").value_or(""), json::getString(entry, "text").value_or("")};
}

std::vector<MessagePair> parsedMessages(const transcripts::LiveTailReader& reader, const std::string& path) {
  std::vector<MessagePair> pairs;
  const auto read = reader.readSince(path, transcripts::TailOffset::byte(0));
  for (const auto& record : read.records) {
    // Records the parser gives no message for are skipped, so there can be fewer pairs than
    // records.
    if (auto message = reader.parser().parse(record)) pairs.push_back(messagePair(*message));
  }
  return pairs;
}

std::optional<transcripts::HistoryMessage> parseRecordWith(const transcripts::LiveTailReader& reader,
                                                           const transcripts::TranscriptRecord& record) {
  return reader.parser().parse(record);
}

bool isPiAssistantLine(std::string_view line) {
  const auto object = json::parseObject(line);
  if (!object) return false;
  // A missing type compares as an empty optional, which never equals "message".
  if (json::getString(*object, "type") != std::optional<std::string>("message")) return false;
  const Json* message = json::getObject(*object, "message");
  return message != nullptr && json::getString(*message, "role") == std::optional<std::string>("assistant");
}

bool isJsonFileName(std::string_view name) {
  // The size check comes first because size() - 5 would wrap for a shorter name and make substr
  // throw. The bare name ".json" passes.
  return name.size() >= 5 && name.substr(name.size() - 5) == ".json";
}

std::vector<MessagePair> pagerMessagesOldestFirst(const std::string& path, transcripts::HistorySource source) {
  transcripts::SessionHistory history(path, source, search::JsonlTail::tailBytes);
  // The cap ends the loop after 1000 calls if the history never reports itself exhausted; what was
  // loaded by then is still returned.
  for (int pages = 0; !history.isExhausted() && pages < 1000; ++pages) history.loadOlder(100);
  std::vector<MessagePair> pairs;
  const auto& loaded = history.loadedMessages();
  for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) pairs.push_back(messagePair(*it));
  return pairs;
}

std::string transcriptLine(std::string_view uuid, std::string_view text) {
  // Every line carries the same timestamp, so records differ only by uuid and text.
  std::string line = R"({"type":"assistant","uuid":")";
  line += uuid;
  line += R"(","timestamp":"2026-06-06T10:00:00.000Z","message":{"id":"m-)";
  line += uuid;
  line += R"(","content":[{"type":"text","text":")";
  line += text;
  // Closes, in order, the text string, its content block, the content array, the message and the
  // record.
  line += R"("}]}})";
  return line;
}

transcripts::SessionTailer::Sink TailerRecorders::deliverySink() {
  // Captures this, so a copied or moved recorder does not take over the sink: deliveries still go
  // to the original object.
  return [this](const std::string& sessionId, const transcripts::HistoryMessage& message) {
    deliveries.push_back({sessionId, message.messageId, message.text});
  };
}

transcripts::SessionTailer::Sink TailerRecorders::deliveredIdSink() {
  return [this](const std::string&, const transcripts::HistoryMessage& message) {
    deliveredIds.push_back(message.messageId);
  };
}

transcripts::SessionTailer::OffsetPersist TailerRecorders::offsetRecorder() {
  return [this](const std::string& sessionId, const transcripts::TailOffset& offset) {
    offsets.emplace_back(sessionId, offset);
  };
}

std::optional<std::string> readUtf8File(const std::string& path) {
  auto bytes = files::read(path);
  if (!bytes || !text::isValidUtf8(*bytes)) return std::nullopt;
  return bytes;
}

std::vector<std::string> splitNonEmptyLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    // The last piece needs no line feed. "a\n\nb" gives "a" and "b": the empty middle piece fails
    // lf > start, and start then reaches 5, past the size of 4.
    if (lf == std::string_view::npos) lf = text.size();
    if (lf > start) lines.emplace_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

std::string currentDirectory() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return ".";
  return buffer;
}

std::string repoRoot() {
  const char* root = std::getenv("TTS_REPO_ROOT");
  return root != nullptr ? std::string(root) : currentDirectory();
}

std::string fixturePath(const char* overrideVariable, std::string_view relative) {
  const char* path = std::getenv(overrideVariable);
  // The parts are joined without a separator, so relative must begin with a slash. The override
  // replaces the whole path, not just the root.
  return path != nullptr ? std::string(path) : repoRoot() + std::string(relative);
}

}  // namespace murla::selftest
