#include "playback/ring_cache.h"

#include "core/digest.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/dispatch.h"
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>

namespace murla {

namespace fs = std::filesystem;

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

std::string idPrefix(const std::string& messageId) { return text::graphemePrefix(messageId, 8); }

ErrorInfo fileError(const Status& s) { return ErrorInfo("FileError", s.message(), "POSIX", s.code()); }

// The entry's parent folder, by text: the chunk files the ring made are
// always "<folder>/<n>.wav".
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

const std::string& defaultHistoryRingDir() {
  static const std::string dir = platform::claudeTtsDir() + "/history-ring";
  return dir;
}

std::int64_t RingCacheProvider::defaultFileSizer(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

std::string RingCacheProvider::folderName(std::string_view messageId) {
  std::string name(messageId);
  std::replace(name.begin(), name.end(), '/', '_');
  // Ordinary ids keep their own name. Empty, "." and "..", and every other
  // name that begins with a dot (the ring keeps those for its own entries),
  // a NUL byte, and anything too long for one name are hashed instead.
  const bool ordinary = !name.empty() && name.front() != '.' && name.find('\0') == std::string::npos &&
                        name.size() <= NAME_MAX;
  if (ordinary) return name;
  return std::string(kHashedPrefix) + digest::sha256Hex(messageId);
}

RingCacheProvider::RingCacheProvider(Config config, FileSizer fileSizer)
    : config_(std::move(config)),
      fileSizer_(fileSizer ? std::move(fileSizer) : FileSizer(defaultFileSizer)),
      log_(Log::shared()->child({{"class", "RingCacheProvider"}})) {
  MURLA_ASSERT_MAIN_THREAD();
  (void)files::makeFolders(config_.ringDir);  // a failure shows at the first copy
  emptyFolder();
}

std::string RingCacheProvider::messageFolder(const std::string& messageId) const {
  return config_.ringDir + "/" + folderName(messageId);
}

Status RingCacheProvider::prepareMessageFolder(const std::string& folder) const {
  if (Status made = files::makeFolders(folder); !made) return made;
  // A link standing in the folder's place would carry copies elsewhere.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return Status::fromErrno(errno, "stat", folder);
  if (!S_ISDIR(st.st_mode)) return Status::failure(ENOTDIR, folder + ": not a folder of its own");
  return {};
}

std::optional<std::vector<AudioChunk>> RingCacheProvider::cachedChunks(const std::string& messageId) const {
  MURLA_ASSERT_MAIN_THREAD();
  const auto it = hotRing_.find(messageId);
  if (it == hotRing_.end()) return std::nullopt;
  return it->second;
}

void RingCacheProvider::resolveChunks(const MessageRef& ref, std::int64_t generation, IsCurrent isCurrent,
                                      OnChunk onChunk, OnDone onDone) {
  MURLA_ASSERT_MAIN_THREAD();
  if (!isCurrent(generation)) return;
  const auto it = hotRing_.find(ref.messageId);
  if (it == hotRing_.end()) {
    onDone();
    return;
  }
  // A copy: a callback may store into the ring and move the list.
  const std::vector<AudioChunk> chunks = it->second;
  for (const auto& chunk : chunks) {
    if (!isCurrent(generation)) return;
    onChunk(chunk);
  }
  onDone();
}

std::optional<AudioChunk> RingCacheProvider::store(const std::string& messageId, const AudioChunk& chunk,
                                                   const std::optional<std::string>& prepared) {
  MURLA_ASSERT_MAIN_THREAD();
  auto copy = durableCopy(chunk, messageId, prepared);
  if (copy) appendToHot(messageId, *copy);
  return copy;
}

std::string RingCacheProvider::preparedCopyPath() const {
  return config_.ringDir + "/" + std::string(kIncomingPrefix) + ids::uuid() + ".wav";
}

std::optional<std::string> RingCacheProvider::prepareCopy(const std::string& file) const {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || st.st_size > kMaxChunkBytes) return std::nullopt;
  std::string copy = preparedCopyPath();
  (void)files::makeParentFolders(copy);  // a failure shows as no copy
  if (!files::copyToNew(file, copy)) return std::nullopt;
  return copy;
}

std::optional<AudioChunk> RingCacheProvider::durableCopy(const AudioChunk& chunk, const std::string& messageId,
                                                         const std::optional<std::string>& prepared) {
  MURLA_ASSERT_MAIN_THREAD();
  const std::string folder = messageFolder(messageId);
  ++ringChunkSeq_;  // used up even when the copy fails
  const std::string destination = folder + "/" + std::to_string(ringChunkSeq_) + ".wav";
  Status s = prepareMessageFolder(folder);
  if (s && ::unlink(destination.c_str()) != 0 && errno != ENOENT) {
    s = Status::fromErrno(errno, "remove", destination);
  }
  if (s && prepared) {
    if (::rename(prepared->c_str(), destination.c_str()) != 0) s = Status::fromErrno(errno, "rename", *prepared);
  } else if (s) {
    s = files::copyToNew(chunk.url, destination);
  }
  if (prepared && !s) ::unlink(prepared->c_str());
  if (!s) {
    log_->error("ring copy failed; message will be cold on replay", fileError(s),
                {{"method", "durableCopy"}, {"input", {{"messageId", idPrefix(messageId)}}}});
    return std::nullopt;
  }
  AudioChunk copy = chunk;
  copy.url = destination;
  copy.ephemeral = false;
  return copy;
}

void RingCacheProvider::appendToHot(const std::string& messageId, const AudioChunk& chunk) {
  MURLA_ASSERT_MAIN_THREAD();
  const std::int64_t size = fileSizer_(chunk.url);
  auto it = hotRing_.find(messageId);
  if (it != hotRing_.end()) {
    it->second.push_back(chunk);
    std::erase(messageIdOrder_, messageId);
  } else {
    hotRing_.emplace(messageId, std::vector<AudioChunk>{chunk});
  }
  messageIdOrder_.push_back(messageId);
  totalBytes_ += size;

  // The message just appended stands last, so index 0 is another one
  // whenever two or more are held.
  auto evictOldest = [&] { evictAt(messageIdOrder_.front() == messageId ? 1 : 0); };
  const auto maxMessages = static_cast<std::size_t>(std::max(config_.maxMessages, 1));
  while (messageIdOrder_.size() > maxMessages) evictOldest();
  while (totalBytes_ > config_.maxBytes && messageIdOrder_.size() >= 2) evictOldest();
}

void RingCacheProvider::evictAt(std::size_t index) {
  if (index >= messageIdOrder_.size()) return;
  const std::string messageId = messageIdOrder_[index];
  messageIdOrder_.erase(messageIdOrder_.begin() + static_cast<std::ptrdiff_t>(index));
  const auto it = hotRing_.find(messageId);
  if (it == hotRing_.end()) return;
  const std::vector<AudioChunk> chunks = std::move(it->second);
  hotRing_.erase(it);

  const std::string folder = messageFolder(messageId);
  for (const auto& chunk : chunks) {
    totalBytes_ -= fileSizer_(chunk.url);  // measured again: a vanished file subtracts 0
    // Only the message's own copies: another id may share the folder name
    // ("a/b" and "a_b"), and a re-synthesis may be writing into it.
    if (parentOf(chunk.url) == folder) ::unlink(chunk.url.c_str());
  }
  if (totalBytes_ < 0) totalBytes_ = 0;
  ::rmdir(folder.c_str());  // stays while something else is in it
  log_->info("evicted message from hot ring",
             {{"method", "evictAt"},
              {"input", {{"messageId", idPrefix(messageId)}, {"remaining", messageIdOrder_.size()}}}});
}

void RingCacheProvider::clearAll() {
  MURLA_ASSERT_MAIN_THREAD();
  hotRing_.clear();
  messageIdOrder_.clear();
  totalBytes_ = 0;
  ringChunkSeq_ = 0;
  emptyFolder();
}

void RingCacheProvider::emptyFolder() {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (auto it = fs::directory_iterator(config_.ringDir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (entries.empty()) return;

  // Each entry first gets a fresh name that no message id maps to, so a
  // message stored again before the removal runs gets a new folder of its
  // own instead of one that is about to be removed.
  std::vector<std::string> doomed;
  for (const auto& entry : entries) {
    const std::string name = entry.filename().string();
    if (startsWith(name, kTrashPrefix)) {
      doomed.push_back(entry.string());
      continue;
    }
    const std::string aside = config_.ringDir + "/" + std::string(kTrashPrefix) + ids::uuid();
    if (::rename(entry.c_str(), aside.c_str()) == 0) {
      doomed.push_back(aside);
    } else {
      std::error_code ignored;  // cannot be set aside: removed now instead
      fs::remove_all(entry, ignored);
    }
  }
  platform::WorkerQueue::shared().async([doomed = std::move(doomed)] {
    for (const auto& path : doomed) {
      std::error_code ignored;
      fs::remove_all(path, ignored);  // links are removed, never followed
    }
  });
}

std::set<std::string> RingCacheProvider::_selftestHotMessageIds() const {
  std::set<std::string> ids;
  for (const auto& [id, chunks] : hotRing_) ids.insert(id);
  return ids;
}

std::vector<AudioChunk> RingCacheProvider::_selftestRingChunks(const std::string& messageId) const {
  const auto it = hotRing_.find(messageId);
  return it == hotRing_.end() ? std::vector<AudioChunk>{} : it->second;
}

}  // namespace murla
