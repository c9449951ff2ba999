#pragma once
// The cleaned text of one message while it is spoken, as its chunks in
// order. A text of a megabyte or more is written out, chunk by chunk, to a
// file without a name in the cache folder and read back a block at a time
// as its chunks' turns come: a reply of many megabytes, which takes hours to
// speak, then costs the process a block, not its text. The file goes with
// the object, or with the process however it ends. Where no such file can be
// written the chunks stay in memory.
//
// One thread at a time (a session's narration queue).

#include "core/files.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace murla {

class SpokenText {
 public:
  // Texts at least this long wait in a file.
  static constexpr std::size_t kFileBytes = 1024 * 1024;
  // How much of the file is read back at a time.
  static constexpr std::size_t kBlockBytes = 64 * 1024;

  // Cuts `text` as NarrationChunker does (it must be valid UTF-8, as
  // cleaned text is). `folder`: where a long text is written; empty for the
  // cache folder, or the temporary folder when there is none.
  explicit SpokenText(std::string text, std::string folder = {});

  std::size_t chunkCount() const { return count_; }
  // The next chunk; nothing after the last one, or when the file cannot be
  // read back, in which case `why` (when given) says why.
  std::optional<std::string> next(std::string* why = nullptr);
  // Whether the chunks wait in a file rather than in memory.
  bool inFile() const { return file_.valid(); }

 private:
  bool writeAside(const std::string& text, const std::string& folder);

  std::size_t count_ = 0;
  std::size_t taken_ = 0;
  // The chunks, each followed by a line feed (a chunk holds none): all of
  // them in memory, or the block last read from the file.
  std::string lines_;
  std::size_t at_ = 0;  // where the next chunk starts in lines_
  files::Fd file_;
  std::uint64_t fileAt_ = 0;  // where the next block starts in the file
};

}  // namespace murla
