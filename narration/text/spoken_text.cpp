/*
 * Cuts a text into chunks, each ended by a line feed, and hands them out in order. The constructor
 * fills lines_ itself or, for a long text, has writeAside put the same bytes in a file. next()
 * takes chunks from lines_ either way, refilling it from the file when no line feed is left.
 */
#include "narration/text/spoken_text.h"

#include "core/json.h"
#include "core/log.h"
#include "narration/text/text_cleaner.h"
#include "platform/paths.h"

#include <utility>

namespace murla {

SpokenText::SpokenText(std::string text, std::string folder) {
  if (text.size() >= kFileBytes && writeAside(text, folder)) return;
  lines_.reserve(text.size() + 1);
  NarrationChunker::forEachRange(text, [&](NarrationChunker::Range r) {
    lines_.append(r.of(text));
    lines_.push_back('\n');
    ++count_;
  });
}

bool SpokenText::writeAside(const std::string& text, const std::string& folder) {
  const std::string where = folder.empty() ? platform::cachesDir().value_or(platform::tempDir()) : folder;
  Status written = files::makeFolders(where);
  files::Fd file;
  if (written) {
    auto made = files::openUnnamed(where);
    written = made.status();
    if (made) file = std::move(*made);
  }
  std::string block;
  auto flush = [&] {
    // After a failed write the later blocks are dropped unwritten, and the first error is kept for
    // the log.
    if (written && !block.empty()) written = files::writeAll(file.get(), block, where);
    block.clear();
  };
  // Counted apart from count_, which must still be 0 when the constructor falls back to memory.
  std::size_t count = 0;
  if (written) {
    block.reserve(kBlockBytes + NarrationChunker::maxChunkChars * 4);
    NarrationChunker::forEachRange(text, [&](NarrationChunker::Range r) {
      block.append(r.of(text));
      block.push_back('\n');
      ++count;
      if (block.size() >= kBlockBytes) flush();
    });
    flush();
  }
  if (!written) {
    Log::shared()
        ->child({{"class", "SpokenText"}, {"method", "writeAside"}})
        ->warn("long message kept in memory: it could not be written aside",
               {{"input", {{"bytes", text.size()}}}, {"cause", written.message()}});
    return false;
  }
  file_ = std::move(file);
  count_ = count;
  return true;
}

std::optional<std::string> SpokenText::next(std::string* why) {
  if (taken_ >= count_) return std::nullopt;
  for (;;) {
    // A chunk may straddle two blocks: if one starts 36 bytes before a block's end, those bytes
    // stay and the next block is appended.
    const std::size_t end = lines_.find('\n', at_);
    if (end != std::string::npos) {
      std::string chunk = lines_.substr(at_, end - at_);
      at_ = end + 1;
      ++taken_;
      return chunk;
    }
    std::string failure = "the chunks ended early";
    if (file_) {
      // What is left of this block starts the next one.
      lines_.erase(0, at_);
      at_ = 0;
      auto block = files::readRange(file_.get(), fileAt_, kBlockBytes);
      if (block && !block->empty()) {
        fileAt_ += block->size();
        lines_ += *block;
        continue;
      }
      if (!block) failure = block.status().message();
    }
    if (why) *why = failure;
    // Makes the failure final: later calls stop at the first check and leave why untouched.
    taken_ = count_;
    return std::nullopt;
  }
}

}  // namespace murla
