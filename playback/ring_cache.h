#pragma once
// The ring of played audio: a durable copy of every chunk played live, kept
// per message in its own folder under ~/.claude/tts/history-ring, so that a
// message heard in this run replays at once. Limits on the count of messages
// and on their bytes make the least recently appended message leave first,
// never the one just appended. The folder is emptied whenever a ring is made,
// so nothing outlives a run.
//
// Folder names: a message id with every "/" turned into "_". An id for which
// that gives no safe single name ("", ".", "..", a leading ".", a NUL byte,
// more bytes than a name may hold) gets ".id-" and the SHA-256 of the id
// instead; names starting with "." are otherwise the ring's own, so no
// message id can reach outside the folder or onto another id's hashed name.
//
// Main queue only; the bulk removals run in the background on entries that
// were first renamed out of every message's way.

#include "core/files.h"
#include "core/log.h"
#include "playback/chunk_provider.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace murla {

// $HOME/.claude/tts/history-ring, worked out once.
const std::string& defaultHistoryRingDir();

struct RingCacheConfig {
  int maxMessages = 20;                 // below 1 acts as 1
  std::int64_t maxBytes = 209'715'200;  // 200 MiB; applies while two or more are held
  std::string ringDir = defaultHistoryRingDir();
};

class RingCacheProvider : public MessageChunkProvider {
 public:
  using FileSizer = std::function<std::int64_t(const std::string& path)>;
  using Config = RingCacheConfig;

  static const std::string& defaultRingDir() { return defaultHistoryRingDir(); }
  // The file's size, 0 when it cannot be read.
  static std::int64_t defaultFileSizer(const std::string& path);
  // The folder name of a message id inside the ring (see above).
  static std::string folderName(std::string_view messageId);
  static constexpr std::string_view kHashedPrefix = ".id-";
  static constexpr std::string_view kTrashPrefix = ".trash-";
  static constexpr std::string_view kIncomingPrefix = ".incoming-";

  explicit RingCacheProvider(Config config = {}, FileSizer fileSizer = defaultFileSizer);

  std::optional<std::vector<AudioChunk>> cachedChunks(const std::string& messageId) const override;
  // Whether the ring holds copies of the message; unlike cachedChunks(),
  // copies nothing, however long the message.
  bool holds(const std::string& messageId) const { return hotRing_.count(messageId) != 0; }
  // Delivers synchronously, inside the call.
  void resolveChunks(const MessageRef& ref, std::int64_t generation, IsCurrent isCurrent, OnChunk onChunk,
                     OnDone onDone) override;

  // Copies the chunk for the message and appends the copy (evicting as
  // needed); nothing when the copy failed, in which case nothing changed but
  // the sequence number it used. `prepared`: a copy already made (off the
  // main queue) inside the ring folder, which is renamed into place instead.
  std::optional<AudioChunk> store(const std::string& messageId, const AudioChunk& chunk,
                                  const std::optional<std::string>& prepared = std::nullopt);
  // Where a copy may be prepared for store(): a fresh name in the ring folder
  // that no message maps to. Any thread.
  std::string preparedCopyPath() const;
  // A copy of `file` made for store() at a preparedCopyPath(), by the
  // calling thread (one that may wait on files); nothing when the file is
  // larger than kMaxChunkBytes or the copy failed. Any thread.
  std::optional<std::string> prepareCopy(const std::string& file) const;
  // The largest file the ring keeps a copy of (a longer recording is played
  // but not kept).
  static constexpr std::int64_t kMaxChunkBytes = 32 * 1024 * 1024;
  // Forgets every message at once; the folder's entries are renamed aside
  // now and removed in the background.
  void clearAll();

  const Config& config() const { return config_; }
  const std::string& ringDirPath() const { return config_.ringDir; }
  // The message's folder: the ring folder joined with folderName(id).
  std::string messageFolder(const std::string& messageId) const;
  // Makes sure `folder`, directly inside the ring folder, exists as a folder
  // of its own (not a link). Any thread.
  Status prepareMessageFolder(const std::string& folder) const;

  // The two halves of store(): the durable, non-ephemeral copy in the
  // message's folder, and appending a copy with the limits applied.
  std::optional<AudioChunk> durableCopy(const AudioChunk& chunk, const std::string& messageId,
                                        const std::optional<std::string>& prepared = std::nullopt);
  void appendToHot(const std::string& messageId, const AudioChunk& chunk);

  // Test hooks.
  std::vector<std::string> _selftestMessageIdOrder() const { return messageIdOrder_; }
  std::int64_t _selftestTotalBytes() const { return totalBytes_; }
  std::set<std::string> _selftestHotMessageIds() const;
  std::vector<AudioChunk> _selftestRingChunks(const std::string& messageId) const;

 private:
  void evictAt(std::size_t index);
  // Renames every entry of the ring folder aside and removes them in the
  // background.
  void emptyFolder();

  Config config_;
  FileSizer fileSizer_;
  std::int64_t ringChunkSeq_ = 0;
  std::unordered_map<std::string, std::vector<AudioChunk>> hotRing_;
  std::vector<std::string> messageIdOrder_;  // least recently appended first
  std::int64_t totalBytes_ = 0;
  LogPtr log_;
};

}  // namespace murla
