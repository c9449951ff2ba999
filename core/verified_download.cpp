#include "core/verified_download.h"

#include "core/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace murla::download {

namespace {

constexpr std::size_t kBlockBytes = 1 << 20;  // the body goes to disk in blocks of this size

std::string mib(std::int64_t bytes) {
  return std::to_string((bytes + (1 << 19)) >> 20) + " MiB";
}

Failure failure(Failure::Kind kind, std::string message) { return Failure{kind, std::move(message), -1, {}}; }

// The body's way to disk: fixed blocks, each written, hashed and counted
// before the next.
class BlockFile {
 public:
  BlockFile(std::string path, const Request& request)
      : path_(std::move(path)), request_(request), hasher_(request.checks.algorithm) {}

  // Creates the temporary file; never through a link or over a file that
  // is already there.
  Status create() {
    auto fd = files::open(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return Status::failure(fd.code(), "could not create " + path_);
    fd_ = std::move(*fd);
    return {};
  }
  bool created() const { return fd_.valid(); }
  void setExpected(std::int64_t expected) { expected_ = expected; }
  std::int64_t size() const { return written_ + static_cast<std::int64_t>(buffer_.size()); }

  Status append(std::string_view piece) {
    while (!piece.empty()) {
      const std::size_t take = std::min(piece.size(), kBlockBytes - buffer_.size());
      buffer_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (buffer_.size() == kBlockBytes)
        if (auto s = flush(); !s) return s;
    }
    return {};
  }

  Status flush() {
    if (buffer_.empty()) return {};
    const Status s = request_.write ? request_.write(fd_.get(), buffer_, path_)
                                    : files::writeAll(fd_.get(), buffer_, path_);
    if (!s) return s;
    hasher_.update(buffer_);
    written_ += static_cast<std::int64_t>(buffer_.size());
    buffer_.clear();
    if (request_.progress) request_.progress(written_, expected_);
    return {};
  }

  // Puts the bytes on disk and closes the file.
  Status finish() {
    if (::fsync(fd_.get()) != 0) return Status::fromErrno(errno, "fsync", path_);
    return fd_.close(path_);
  }

  std::string digestHex() { return hasher_.finishHex(); }

  // Closes and removes the temporary file, when this call made it.
  void discard() {
    if (!fd_.valid()) return;
    fd_.reset();
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  const Request& request_;
  files::Fd fd_;
  std::string buffer_;
  digest::Hasher hasher_;
  std::int64_t written_ = 0;
  std::int64_t expected_ = -1;
};

// Holds the folder's download lock: at most one download into a folder.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    auto fd = files::open(folder, O_RDONLY | O_DIRECTORY);
    if (!fd) return;
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
      busy_ = errno == EWOULDBLOCK;
      return;
    }
    fd_ = std::move(*fd);
  }
  bool held() const { return fd_.valid(); }
  bool busy() const { return busy_; }
  int fd() const { return fd_.get(); }

 private:
  files::Fd fd_;  // closing it releases the lock
  bool busy_ = false;
};

std::optional<std::int64_t> statvfsFree(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

// What the head of the answer says, before a byte is stored: the reason it
// is refused, or nothing.
std::optional<Failure> judgeHead(const platform::HttpHead& head, const Request& request, const std::string& folder) {
  const Checks& c = request.checks;
  const bool statusOk = c.requireOk ? head.status == 200 : (head.status >= 200 && head.status <= 299);
  if (!statusOk) {
    Failure f = failure(Failure::Kind::refused, "HTTP " + std::to_string(head.status));
    f.status = head.status;
    return f;
  }
  if (c.acceptFinalUrl && !c.acceptFinalUrl(head.url))
    return failure(Failure::Kind::refused, "the file came from " + head.url + ", which is not an allowed address");
  if (head.expectedLength >= 0 && (head.expectedLength < c.minBytes || head.expectedLength > c.maxBytes))
    return failure(Failure::Kind::refused, "the server offers " + std::to_string(head.expectedLength) +
                                               " bytes, not the expected file's size");
  std::int64_t needed = head.expectedLength;
  if (needed < 0 && c.maxBytes != std::numeric_limits<std::int64_t>::max()) needed = c.maxBytes;
  if (needed > 0) {
    const std::optional<std::int64_t> free = request.freeSpace ? request.freeSpace(folder) : statvfsFree(folder);
    if (free && *free < needed)
      return failure(Failure::Kind::noSpace, "not enough free space in " + folder + ": the download needs " +
                                                 mib(needed) + ", " + mib(*free) + " are free");
  }
  return std::nullopt;
}

// Writes what arrives into `file`, once the head passed; the first reason
// to stop goes into `refusal`.
platform::HttpHandler writingInto(BlockFile& file, const Request& request, const std::string& folder,
                                  std::optional<Failure>& refusal) {
  platform::HttpHandler handler;
  handler.onHead = [&](const platform::HttpHead& head) {
    refusal = judgeHead(head, request, folder);
    if (refusal) return false;
    file.setExpected(head.expectedLength);
    if (auto s = file.create(); !s) {
      refusal = failure(Failure::Kind::write, s.message());
      return false;
    }
    return true;
  };
  handler.onData = [&](std::string_view piece) {
    if (file.size() + static_cast<std::int64_t>(piece.size()) > request.checks.maxBytes) {
      refusal = failure(Failure::Kind::tooLarge, "the body grew past " + std::to_string(request.checks.maxBytes) +
                                                     " bytes");
      return false;
    }
    if (auto s = file.append(piece); !s) {
      refusal = failure(Failure::Kind::write, s.message());
      return false;
    }
    return true;
  };
  return handler;
}

// What the transfer's end means for the file; nothing when all of it is
// written down.
std::optional<Failure> transferFailure(const platform::HttpOutcome& outcome, BlockFile& file) {
  switch (outcome.kind) {
    case platform::HttpOutcome::Kind::finished:
      // An empty body never reaches onData; the file still has to exist.
      if (!file.created())
        if (auto s = file.create(); !s) return failure(Failure::Kind::write, s.message());
      if (auto s = file.flush(); !s) return failure(Failure::Kind::write, s.message());
      return std::nullopt;
    case platform::HttpOutcome::Kind::cancelled: return failure(Failure::Kind::cancelled, outcome.message);
    case platform::HttpOutcome::Kind::failed:
      return failure(outcome.headSeen ? Failure::Kind::transfer : Failure::Kind::unreachable, outcome.message);
    case platform::HttpOutcome::Kind::stoppedByHandler:
      return failure(Failure::Kind::write, "the download stopped for no stated reason");
  }
  return std::nullopt;
}

// The whole file, once its digest is the expected one, replaces the target.
std::optional<Failure> placeVerified(BlockFile& file, const Request& request, const std::string& temp) {
  const std::string got = file.digestHex();
  if (got != request.checks.digestHex) {
    file.discard();
    Failure f = failure(Failure::Kind::digest, "the downloaded file is not the expected one");
    f.gotDigest = got;
    return f;
  }
  if (auto s = file.finish(); !s) {
    ::unlink(temp.c_str());
    return failure(Failure::Kind::write, s.message());
  }
  const Status moved = request.moveIntoPlace ? request.moveIntoPlace(temp, request.target)
                                             : (::rename(temp.c_str(), request.target.c_str()) == 0
                                                    ? Status{}
                                                    : Status::fromErrno(errno, "rename", temp));
  if (!moved) {
    ::unlink(temp.c_str());
    return failure(Failure::Kind::write, moved.message());
  }
  return std::nullopt;
}

}  // namespace

std::string tempPathFor(const std::string& target) { return target + ".tmp"; }

std::optional<Failure> install(const Request& request) {
  if (request.stop.stop_requested()) return failure(Failure::Kind::cancelled, "cancelled");
  const std::string folder = std::filesystem::path(request.target).parent_path().string();
  const std::string temp = tempPathFor(request.target);
  (void)files::makeFolders(folder.empty() ? "." : folder);  // a failure shows as the lock's
  const FolderLock lock(folder.empty() ? "." : folder);
  if (lock.busy()) return failure(Failure::Kind::write, "another install into " + folder + " is running");
  if (!lock.held()) return failure(Failure::Kind::write, "could not create " + temp);
  ::unlink(temp.c_str());  // left by a download that was killed

  BlockFile file(temp, request);
  std::optional<Failure> refusal;
  platform::HttpSession& session = request.session ? *request.session : platform::HttpSession::shared();
  const platform::HttpOutcome outcome =
      session.get(request.url, writingInto(file, request, folder, refusal), request.stop);
  std::optional<Failure> failed = refusal ? refusal : transferFailure(outcome, file);
  // A caller that cancelled learns that it did, whatever the transfer was
  // doing meanwhile.
  if (failed && failed->kind != Failure::Kind::cancelled && request.stop.stop_requested())
    failed = failure(Failure::Kind::cancelled, "cancelled");
  if (!failed && file.size() < request.checks.minBytes)
    failed = failure(Failure::Kind::tooSmall, "the body ended after " + std::to_string(file.size()) + " bytes");
  if (failed) {
    file.discard();
    return failed;
  }
  if (auto placed = placeVerified(file, request, temp)) return placed;
  ::fsync(lock.fd());
  return std::nullopt;
}

}  // namespace murla::download
