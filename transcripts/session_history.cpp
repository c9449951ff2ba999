#include "transcripts/session_history.h"

#include "core/files.h"
#include "core/heap.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/dispatch.h"
#include "transcripts/agents.h"
#include "transcripts/aider.h"
#include "transcripts/jsonl.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

namespace murla::transcripts {

namespace {

// The agent's parser, as its forward reader uses it: both roads then give a
// message the same id. Readers live in the agent table for the whole process.
const HarnessParser* registeredParser(HistorySource source) {
  const auto& reader = agentDescriptor(source).liveTailReader;
  return reader ? &reader->parser() : nullptr;
}

}  // namespace

SessionHistory::SessionHistory(std::string transcript, HistorySource source, std::int64_t chunkBytes,
                               std::optional<TailOffset> upTo)
    : transcript_(std::move(transcript)), source_(source), chunkBytes_(std::max(chunkBytes, minimumChunkBytes)) {
  struct stat st {};
  fileSize_ = ::stat(transcript_.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  nextReadEnd_ = fileSize_;

  auto asLineSource = [this, &upTo] {
    if (upTo && upTo->isByte() && upTo->intValue() >= 0)
      fileSize_ = std::min(fileSize_, static_cast<std::uint64_t>(upTo->intValue()));
    nextReadEnd_ = fileSize_;
    lineParser_ = registeredParser(source_);
    canPageHistory_ = fileSize_ > 0;
    if (fileSize_ == 0) hitFileStart_ = true;
  };

  switch (agentDescriptor(source_).backwardPager) {
    case BackwardPager::JsonLines:
      asLineSource();
      break;
    case BackwardPager::JsonLinesOrDocument:
      if (text::lowercased(transcript_).ends_with(".json")) {
        canPageHistory_ = true;
        loadWholeDocument(TailOffset::messageIndex(0), upTo);
        hitFileStart_ = true;
      } else {
        asLineSource();
      }
      break;
    case BackwardPager::AiderMarkdown:
      canPageHistory_ = fileSize_ > 0;
      outlineAider(upTo);
      break;
    case BackwardPager::None:
      canPageHistory_ = false;
      hitFileStart_ = true;
      break;
  }
}

SessionHistory::~SessionHistory() {
  if (wholeDocumentBytes_ == 0 || platform::isMainThread()) return;
  // The messages of a whole document, however long, are freed here, before
  // the pass that gives their pages back.
  std::deque<HistoryMessage>().swap(pending_);
  std::vector<HistoryMessage>().swap(loaded_);
  heap::afterWholeRead(wholeDocumentBytes_);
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
    if (aider_) oldestHandedId_ = pending_.front().messageId;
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
  if (agentDescriptor(source_).backwardPager == BackwardPager::AiderMarkdown) return aider_ && readAiderPiece();
  if (nextReadEnd_ == 0) {
    const std::string line = takeCarry();
    if (!line.empty()) parseLineInto(line);
    hitFileStart_ = true;
    return !pending_.empty();
  }

  const std::uint64_t size = std::min<std::uint64_t>(static_cast<std::uint64_t>(chunkBytes_), nextReadEnd_);
  const std::uint64_t start = nextReadEnd_ - size;
  auto chunk = files::readRegularRange(transcript_, start, static_cast<std::size_t>(size));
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
  // Lines can be megabytes long: read in place, never copied into a record.
  return lineParser_->parseLine(line);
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

void SessionHistory::loadWholeDocument(const TailOffset& fromStart, const std::optional<TailOffset>& upTo) {
  // The agent's own forward reader over the whole transcript: its records,
  // turn bookkeeping and ids are those of the forward road by construction.
  const auto& reader = agentDescriptor(source_).liveTailReader;
  if (!reader) return;
  const auto* markdown = dynamic_cast<const AiderReader*>(reader.get());
  const bool byBytes = upTo && upTo->isByte() && fromStart.isByte() && upTo->intValue() >= 0 && markdown;
  {
    auto records = byBytes ? markdown->readUpTo(transcript_, fromStart, upTo->intValue()).records
                           : reader->readSince(transcript_, fromStart).records;
    // A message-index cursor counts the document's elements from its start.
    if (upTo && upTo->kind() == fromStart.kind() && fromStart.kind() == TailOffset::Kind::MessageIndex &&
        upTo->intValue() >= 0 && static_cast<std::uint64_t>(upTo->intValue()) < records.size())
      records.erase(records.begin() + static_cast<std::ptrdiff_t>(upTo->intValue()), records.end());
    std::vector<HistoryMessage> collected;
    for (const auto& record : records) {
      if (auto message = reader->parser().parse(record)) collected.push_back(std::move(*message));
    }
    for (auto it = collected.rbegin(); it != collected.rend(); ++it) pending_.push_back(std::move(*it));
  }
  // The records, as long as the document, are freed now and only the
  // messages stay: their pages go back rather than wait for the next pass.
  wholeDocumentBytes_ = fileSize_;
  if (!platform::isMainThread()) heap::afterWholeRead(wholeDocumentBytes_);
}

void SessionHistory::outlineAider(const std::optional<TailOffset>& upTo) {
  hitFileStart_ = true;
  const auto* reader = dynamic_cast<const AiderReader*>(agentDescriptor(source_).liveTailReader.get());
  if (!reader) return;
  aiderEnd_ = upTo && upTo->isByte() && upTo->intValue() >= 0 ? upTo->intValue()
                                                               : std::numeric_limits<std::int64_t>::max();
  aider_ = reader->outline(transcript_, aiderEnd_, chunkBytes_);
  // The whole file was read and parsed to learn the pieces; only they stay.
  wholeDocumentBytes_ = fileSize_;
  if (!platform::isMainThread()) heap::afterWholeRead(wholeDocumentBytes_);
  if (!aider_) return;
  nextPiece_ = aider_->pieces.size();
  noteWhatIsLeft();
}

// Paging ends with the last piece that holds a reply, as it ended when every
// reply was held from the start.
void SessionHistory::noteWhatIsLeft() {
  hitFileStart_ = true;
  for (std::size_t i = 0; aider_ && i < nextPiece_; ++i) {
    if (aider_->pieces[i].replies > 0) hitFileStart_ = false;
  }
}

void SessionHistory::queuePiece(std::vector<HistoryMessage> oldestFirst, std::size_t count) {
  for (std::size_t i = count; i-- > 0;) pending_.push_back(std::move(oldestFirst[i]));
}

bool SessionHistory::readAiderPiece(bool mayOutlineAgain) {
  const auto& reader = static_cast<const AiderReader&>(*agentDescriptor(source_).liveTailReader);
  while (nextPiece_ > 0 && aider_->pieces[nextPiece_ - 1].replies == 0) --nextPiece_;
  if (nextPiece_ == 0) {
    hitFileStart_ = true;
    return false;
  }
  auto messages = reader.readPiece(transcript_, *aider_, nextPiece_ - 1);
  if (!messages) return mayOutlineAgain && reoutlineAider();
  --nextPiece_;
  const std::size_t count = messages->size();
  queuePiece(std::move(*messages), count);
  noteWhatIsLeft();
  return true;
}

// The file is no longer what was outlined (rewritten, cut short, replaced):
// its pieces are learnt again and paging goes on just before the oldest reply
// handed out. Should that reply be gone, nothing older is given: what the
// file holds now has no place behind what was already handed out.
bool SessionHistory::reoutlineAider() {
  const auto& reader = static_cast<const AiderReader&>(*agentDescriptor(source_).liveTailReader);
  aider_ = reader.outline(transcript_, aiderEnd_, chunkBytes_);
  if (!platform::isMainThread()) heap::afterWholeRead(wholeDocumentBytes_);
  nextPiece_ = aider_ ? aider_->pieces.size() : 0;
  if (!aider_) {
    hitFileStart_ = true;
    return false;
  }
  // Once per change: a file that keeps changing under every read ends paging.
  if (!oldestHandedId_) {
    noteWhatIsLeft();
    return !hitFileStart_ && readAiderPiece(false);
  }
  while (nextPiece_ > 0) {
    auto messages = reader.readPiece(transcript_, *aider_, --nextPiece_);
    if (!messages) break;  // changed again while being read: give nothing rather than guess
    for (std::size_t i = messages->size(); i-- > 0;) {
      if ((*messages)[i].messageId != *oldestHandedId_) continue;
      queuePiece(std::move(*messages), i);
      noteWhatIsLeft();
      return true;
    }
  }
  nextPiece_ = 0;
  hitFileStart_ = true;
  return false;
}

}  // namespace murla::transcripts
