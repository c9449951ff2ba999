#include "transcripts/document_read.h"

#include "core/digest.h"
#include "core/files.h"
#include "core/heap.h"
#include "core/json.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace murla::transcripts {

namespace {

// What identifies one version of a file without reading it.
struct FileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

// Element counts of the documents decoded lately (-1: did not decode), per
// path. Bounded: the oldest entry goes when the table is full.
class CountMemo {
 public:
  static CountMemo& shared() {
    static CountMemo* memo = new CountMemo();  // readers may run until exit
    return *memo;
  }

  std::optional<std::int64_t> find(const std::string& path, const FileStamp& stamp) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(path);
    if (it == entries_.end() || !(it->second.stamp == stamp)) return std::nullopt;
    return it->second.count;
  }

  void remember(const std::string& path, const FileStamp& stamp, std::int64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end()) {
      it->second = {stamp, count};
      return;
    }
    if (entries_.size() >= kCapacity) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    entries_.emplace(path, Entry{stamp, count});
    order_.push_back(path);
  }

 private:
  static constexpr std::size_t kCapacity = 256;
  struct Entry {
    FileStamp stamp;
    std::int64_t count;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;
};

constexpr std::int64_t kUndecodable = -1;

// Reads and decodes the file, remembering the count under the stamp taken
// before the read: a write during the read changes the stamp, so the entry is
// simply never matched again.
std::optional<DocumentElements> load(const std::string& path, const FileStamp& stamp, const DocumentDecoder& decode,
                                     std::size_t first) {
  const auto bytes = files::readRegular(path);
  std::optional<DocumentElements> elements;
  if (bytes) elements = decode(*bytes, first);
  CountMemo::shared().remember(path, stamp, elements ? elements->count : kUndecodable);
  return elements;
}

}  // namespace

std::optional<ShownDocument> shownArray(std::string_view bytes, std::string_view key) {
  if (json::nestsDeeperThan(bytes)) return std::nullopt;
  std::optional<ShownDocument> shown;
  bool rootIsObject = false;
  std::string member;  // the top object's member being read
  // Every value of a repeated key passes by here, not only the one kept.
  const auto look = [&](int depth, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    if (depth == 0 && event == Event::object_start) rootIsObject = true;
    if (depth == 1 && event == Event::key && rootIsObject) member = parsed.get<std::string>();
    const bool wanted = key.empty() ? depth == 0 : depth == 1 && rootIsObject && member == key;
    if (wanted && event == Event::array_end) {
      ShownDocument found{static_cast<std::int64_t>(parsed.size()), std::nullopt};
      for (auto it = parsed.rbegin(); it != parsed.rend(); ++it) {
        if (!it->is_object()) continue;
        found.lastObjectMark = elementMark(*it);
        break;
      }
      shown = std::move(found);
    }
    return true;
  };
  const Json document = Json::parse(bytes.begin(), bytes.end(), look, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;
  return shown;
}

std::uint64_t elementMark(const Json& element) {
  return std::stoull(digest::sha256Hex(json::compact(element).value_or("")).substr(0, 16), nullptr, 16);
}

TailOffset documentInitialOffset(const std::string& path, const DocumentDecoder& decode,
                                 const DocumentShown& shown) {
  const auto stamp = stampOf(path);
  if (!stamp) {
    struct stat st {};
    // Only a path with nothing there reads as an empty conversation.
    return TailOffset::messageIndex(::stat(path.c_str(), &st) != 0 && errno == ENOENT ? 0 : kDocumentEndPending);
  }
  std::optional<std::int64_t> count = CountMemo::shared().find(path, *stamp);
  if (!count) {
    count = [&] {
      const auto elements = load(path, *stamp, decode, kNoElements);
      return elements ? elements->count : kUndecodable;
    }();
    heap::afterWholeRead(static_cast<std::size_t>(stamp->size));
  }
  if (*count != kUndecodable) return TailOffset::messageIndex(*count);
  // Read again: a damaged document is rare, and this is the attach's look only.
  // Without an object among what it shows (only stray values, or nothing),
  // its count says nothing of where the conversation stands.
  if (shown) {
    if (const auto bytes = files::readRegular(path)) {
      if (const auto seen = shown(*bytes); seen && seen->count >= 0 && seen->lastObjectMark)
        return TailOffset::messageIndex(seen->count).withRecordMark(seen->lastObjectMark);
    }
  }
  return TailOffset::messageIndex(kDocumentEndPending);
}

namespace {

// The first version that decodes of a document the attach could not read:
// its end, and its newest answer. What came before that answer is history;
// the answer itself may be what the save that mended the document brought,
// and is what an attach that read this version would have spoken first.
TailRead newestAnswerOf(DocumentElements elements, const HarnessParser& parser) {
  std::vector<TranscriptRecord> records;
  for (auto it = elements.from.rbegin(); it != elements.from.rend(); ++it) {
    TranscriptRecord record = TranscriptRecord::jsonObject(std::move(*it));
    const auto message = parser.parse(record);
    if (!message || message->messageId.empty()) continue;
    records.push_back(std::move(record));
    break;
  }
  return TailRead{std::move(records), TailOffset::messageIndex(elements.count), elements.count};
}

// The elements past the cursor from a fresh read of the file.
TailRead readPast(const std::string& path, const FileStamp& stamp, const TailOffset& offset,
                  const DocumentDecoder& decode, const HarnessParser& parser) {
  const std::int64_t cursor = offset.intValue();
  // Only the elements past the cursor are built (all of them for a document
  // unreadable at the attach: its newest answer may lie anywhere).
  auto elements = load(path, stamp, decode, static_cast<std::size_t>(std::max<std::int64_t>(cursor, 0)));
  if (!elements) return TailRead{{}, offset};
  const std::int64_t count = elements->count;
  if (cursor < 0) return newestAnswerOf(std::move(*elements), parser);
  if (count <= cursor) return TailRead{{}, offset, count};
  std::vector<TranscriptRecord> records;
  records.reserve(elements->from.size());
  for (Json& element : elements->from) records.push_back(TranscriptRecord::jsonObject(std::move(element)));
  return TailRead{std::move(records), TailOffset::messageIndex(count), count};
}

// The first read that decodes a document damaged at the attach: on after
// the last element the attach saw, wherever the mending put it. A mending
// save that brought no answer is the first version the attach could have
// read: its newest answer is what that attach would have spoken.
TailRead readAfterMark(const std::string& path, const FileStamp& stamp, const TailOffset& offset,
                       const DocumentDecoder& decode, const HarnessParser& parser) {
  if (CountMemo::shared().find(path, stamp) == std::optional<std::int64_t>(kUndecodable)) return TailRead{{}, offset};
  auto elements = load(path, stamp, decode, 0);
  if (!elements) return TailRead{{}, offset};
  auto& all = elements->from;
  std::size_t from = static_cast<std::size_t>(std::clamp<std::int64_t>(offset.intValue(), 0, elements->count));
  for (std::size_t i = all.size(); i-- > 0;) {
    if (all[i].is_object() && elementMark(all[i]) == *offset.recordMark()) {
      from = i + 1;
      break;
    }
  }
  const bool answered = std::any_of(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), [&](const Json& e) {
    const auto message = parser.parse(TranscriptRecord::jsonObject(e));
    return message && !message->messageId.empty();
  });
  if (!answered) {
    TailRead newest = newestAnswerOf(std::move(*elements), parser);
    newest.extent.reset();
    return newest;
  }
  std::vector<TranscriptRecord> records;
  for (std::size_t i = from; i < all.size(); ++i) records.push_back(TranscriptRecord::jsonObject(std::move(all[i])));
  // No extent: the mark placed the cursor, not a count to compare with.
  return TailRead{std::move(records), TailOffset::messageIndex(elements->count)};
}

}  // namespace

TailRead documentReadSince(const std::string& path, const TailOffset& offset, const DocumentDecoder& decode,
                           const HarnessParser& parser) {
  const std::int64_t cursor = offset.intValue();
  const auto stamp = stampOf(path);
  if (!stamp) return TailRead{{}, offset};
  if (offset.recordMark()) {
    TailRead read = readAfterMark(path, *stamp, offset, decode, parser);
    heap::afterWholeRead(static_cast<std::size_t>(stamp->size));
    return read;
  }

  if (const auto known = CountMemo::shared().find(path, *stamp)) {
    if (*known == kUndecodable) return TailRead{{}, offset};
    if (cursor >= *known) return TailRead{{}, offset, *known};
  }

  TailRead read = readPast(path, *stamp, offset, decode, parser);
  // The text and the document's other parts are freed by now; only the new
  // records are held.
  heap::afterWholeRead(static_cast<std::size_t>(stamp->size));
  return read;
}

}  // namespace murla::transcripts
