#include "transcripts/session_history.h"

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "transcripts/agents.h"
#include "transcripts/jsonl.h"

#include <sys/stat.h>

#include <algorithm>

namespace murla::transcripts {

namespace {

// The agent's parser, as its forward reader uses it: both roads then give a
// message the same id. Readers live in the agent table for the whole process.
const HarnessParser* registeredParser(HistorySource source) {
  const auto& reader = agentDescriptor(source).liveTailReader;
  return reader ? &reader->parser() : nullptr;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "YYYY-MM-DD HH:MM:SS": the header line that opens an Aider turn.
bool isAiderTimestampHeader(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

SessionHistory::SessionHistory(std::string transcript, HistorySource source, std::int64_t chunkBytes)
    : transcript_(std::move(transcript)), source_(source), chunkBytes_(std::max(chunkBytes, minimumChunkBytes)) {
  struct stat st {};
  fileSize_ = ::stat(transcript_.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  nextReadEnd_ = fileSize_;

  auto asLineSource = [this] {
    lineParser_ = registeredParser(source_);
    canPageHistory_ = fileSize_ > 0;
    if (fileSize_ == 0) hitFileStart_ = true;
  };

  switch (agentDescriptor(source_).backwardPager) {
    case BackwardPager::JsonLines:
      asLineSource();
      break;
    case BackwardPager::JsonLinesOrDocument:
      if (endsWith(text::lowercased(transcript_), ".json")) {
        canPageHistory_ = true;
        loadGeminiWholeDoc();
        hitFileStart_ = true;
      } else {
        asLineSource();
      }
      break;
    case BackwardPager::AiderMarkdown:
      canPageHistory_ = fileSize_ > 0;
      loadAiderMarkdown();
      hitFileStart_ = true;
      break;
    case BackwardPager::None:
      canPageHistory_ = false;
      hitFileStart_ = true;
      break;
  }
}

std::vector<HistoryMessage> SessionHistory::loadOlder(int limit) {
  if (limit < 1 || isExhausted()) return {};
  const std::size_t before = loaded_.size();
  readBackward(limit);
  return std::vector<HistoryMessage>(loaded_.begin() + static_cast<std::ptrdiff_t>(before), loaded_.end());
}

void SessionHistory::readBackward(int maxMessages) {
  int moved = 0;
  do {
    if (pending_.empty()) {
      if (hitFileStart_) break;
      if (!readMoreBackward()) break;
      continue;
    }
    loaded_.push_back(std::move(pending_.front()));
    pending_.pop_front();
    ++moved;
  } while (moved < maxMessages);
}

std::string SessionHistory::takeCarry() {
  std::size_t total = 0;
  for (const auto& piece : carryPieces_) total += piece.size();
  std::string line;
  line.reserve(total);
  for (auto it = carryPieces_.rbegin(); it != carryPieces_.rend(); ++it) line += *it;
  carryPieces_.clear();
  return line;
}

bool SessionHistory::readMoreBackward() {
  if (nextReadEnd_ == 0) {
    const std::string line = takeCarry();
    if (!line.empty()) parseLineInto(line);
    hitFileStart_ = true;
    return !pending_.empty();
  }

  const std::uint64_t size = std::min<std::uint64_t>(static_cast<std::uint64_t>(chunkBytes_), nextReadEnd_);
  const std::uint64_t start = nextReadEnd_ - size;
  auto chunk = files::readRange(transcript_, start, static_cast<std::size_t>(size));
  if (!chunk) {
    hitFileStart_ = true;
    return false;
  }
  std::string data = std::move(chunk).value();
  if (data.empty()) {
    // The file shrank or vanished under us: what is carried can never be completed.
    carryPieces_.clear();
    hitFileStart_ = true;
    return false;
  }
  nextReadEnd_ = start;

  const std::size_t firstLf = data.find('\n');
  if (firstLf == std::string::npos) {
    // No line boundary in this chunk: the carried line only grows.
    carryPieces_.push_back(std::move(data));
    if (nextReadEnd_ == 0) {
      const std::string line = takeCarry();
      if (!line.empty()) parseLineInto(line);
      hitFileStart_ = true;
    }
    return true;
  }

  // The last line of the chunk continues into what was carried.
  const std::size_t lastLf = data.rfind('\n');
  carryPieces_.push_back(data.substr(lastLf + 1));
  {
    const std::string line = takeCarry();
    if (!line.empty()) parseLineInto(line);
  }
  // The lines between the first and the last line feed, newest first.
  std::size_t end = lastLf;
  while (end > firstLf) {
    const std::size_t lf = data.rfind('\n', end - 1);
    const std::string_view line(data.data() + lf + 1, end - lf - 1);
    if (!line.empty()) parseLineInto(line);
    end = lf;
  }
  std::string head = data.substr(0, firstLf);
  if (nextReadEnd_ > 0) {
    carryPieces_.push_back(std::move(head));  // may start in an earlier chunk
  } else {
    if (!head.empty()) parseLineInto(head);
    hitFileStart_ = true;
  }
  return true;
}

void SessionHistory::parseLineInto(std::string_view line) {
  if (auto message = parseAssistantLine(line)) pending_.push_back(std::move(*message));
}

std::optional<HistoryMessage> SessionHistory::parseAssistantLine(std::string_view line) const {
  if (line.empty() || lineParser_ == nullptr) return std::nullopt;
  // Every line parser starts by decoding the line as a JSON object; doing it
  // here spares a copy of lines that can be megabytes long.
  auto object = json::parseObject(line);
  if (!object) return std::nullopt;
  return lineParser_->parse(TranscriptRecord::jsonObject(std::move(*object)));
}

std::vector<std::string> SessionHistory::splitLines(std::string_view bytes) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = bytes.find('\n', start);
    if (lf == std::string_view::npos) {
      pieces.emplace_back(bytes.substr(start));
      return pieces;
    }
    pieces.emplace_back(bytes.substr(start, lf - start));
    start = lf + 1;
  }
}

void SessionHistory::loadGeminiWholeDoc() {
  const HarnessParser* parser = registeredParser(HistorySource::Gemini);
  if (parser == nullptr) return;
  const auto bytes = files::read(transcript_);
  if (!bytes) return;
  const auto doc = json::parseObject(*bytes);
  if (!doc) return;
  const Json* messages = json::getArray(*doc, "messages");
  if (messages == nullptr) return;
  for (const auto& element : *messages) {
    if (!element.is_object()) return;
  }
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (auto message = parser->parse(TranscriptRecord::jsonObject(*it))) pending_.push_back(std::move(*message));
  }
}

void SessionHistory::loadAiderMarkdown() {
  const HarnessParser* parser = registeredParser(HistorySource::Aider);
  if (parser == nullptr) return;
  const auto bytes = files::read(transcript_);
  if (!bytes || !text::isValidUtf8(*bytes)) return;
  static constexpr std::string_view kSeparator = "\n#### ";
  std::vector<HistoryMessage> collected;
  std::string turnTime;
  std::size_t start = 0;
  const std::string_view all(*bytes);
  while (start <= all.size()) {
    std::size_t cut = all.find(kSeparator, start);
    const std::string_view section = all.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    start = cut == std::string_view::npos ? all.size() + 1 : cut + kSeparator.size();
    if (text::trimWhitespaceAndNewlines(section).empty()) continue;
    const std::size_t lf = section.find('\n');
    const std::string firstLine = text::trimWhitespaceAndNewlines(section.substr(0, lf));
    if (isAiderTimestampHeader(firstLine)) {
      turnTime = firstLine;
      continue;
    }
    std::string record(kAiderTsSentinel);
    record += turnTime;
    record += '\n';
    record += section;
    if (auto message = parser->parse(TranscriptRecord::jsonl(std::move(record)))) collected.push_back(std::move(*message));
  }
  for (auto it = collected.rbegin(); it != collected.rend(); ++it) pending_.push_back(std::move(*it));
}

}  // namespace murla::transcripts
