/*
 * Finds the voice model package on disk, and downloads, verifies and installs it. An install locks
 * the model folder, streams the HTTP body block by block into a temporary file beside the target
 * while hashing it, compares the hash with the manifest's digest, and only then syncs the file and
 * renames it into place. Lookups merely test whether the package path exists, so that rename is
 * the moment a new model becomes visible. Install failures are thrown as InstallError; the
 * manifest is saved last and decides nothing.
 */
#include "speech/kokoro_model_store.h"

#include "core/digest.h"
#include "core/json.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace murla::speech {

namespace {

constexpr std::size_t kBlockBytes = 1 << 20;  // the body goes to disk in blocks of this size
constexpr const char* kTempSuffix = ".tmp";
// Where a package folder waits while its replacement is moved in.
constexpr const char* kReplacedSuffix = ".replaced";

// Follows links, so a dangling link counts as absent, as does a path that stat cannot reach. A
// file and a folder both count as present.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Uppercase digits are refused because install compares digests as plain strings, without folding
// case. The 64 digits are the 32 bytes of a SHA-256.
bool isLowerHexDigest(const std::string& digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A missing path is no error. Since failures are dropped, callers must not rely on the path being
// gone; in moveIntoPlace the rename that follows reports the trouble.
void removeQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// The body's way to disk: fixed blocks, each written, hashed and counted
// before the next, so memory stays at one block whatever the model's size.
class PackageWriter {
 public:
  // `progress` is kept by reference, so it must outlive the writer. An empty function is allowed.
  PackageWriter(std::string path, const std::function<void(double)>& progress)
      : path_(std::move(path)), progress_(progress) {}

  // Creates the temporary file; never through a link or over a file that
  // is already there.
  Status create() {
    // O_EXCL turns a leftover file into an error, which is why install unlinks the path before the
    // download.
    auto fd = files::open(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (!fd) return Status::failure(fd.code(), "could not create " + path_);
    fd_ = std::move(*fd);
    return {};
  }
  bool created() const { return fd_.valid(); }
  // The divisor for progress: it must be above zero and set before the first flush.
  void setTotal(double total) { total_ = total; }

  // Accepts pieces of any size. A tail shorter than a block stays in memory, neither written nor
  // hashed, until the caller's last flush().
  Status append(std::string_view piece) {
    while (!piece.empty()) {
      // With 700 KiB buffered, a 500 KiB piece gives 324 KiB to fill the block; that is flushed
      // and the other 176 KiB start the next one.
      const std::size_t take = std::min(piece.size(), kBlockBytes - buffer_.size());
      buffer_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (buffer_.size() == kBlockBytes)
        if (auto s = flush(); !s) return s;
    }
    return {};
  }

  Status flush() {
    // Makes the last flush harmless when the body ended exactly on a block boundary.
    if (buffer_.empty()) return {};
    // The write comes first, so the hash and the count cover only bytes that were written without
    // error.
    if (auto s = files::writeAll(fd_.get(), buffer_, path_); !s) return s;
    digest_.update(buffer_);
    written_ += buffer_.size();
    buffer_.clear();
    if (progress_) progress_(static_cast<double>(written_) / total_);
    return {};
  }

  // Puts the bytes on disk and closes the file.
  Status finish() {
    // Must come before the rename: otherwise a power loss could leave the final name on a file
    // whose data never reached the disk.
    if (::fsync(fd_.get()) != 0) return Status::fromErrno(errno, "fsync", path_);
    return fd_.close(path_);
  }

  // Covers flushed bytes only, so the last flush() has to come before it.
  std::string digestHex() { return digest_.finishHex(); }

  // Closes and removes the temporary file (a failed or refused download).
  void discard() {
    // A writer that never created its file owns nothing, and must not delete a file that create()
    // refused to overwrite.
    if (!fd_.valid()) return;
    fd_.reset();
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  const std::function<void(double)>& progress_;
  files::Fd fd_;
  std::string buffer_;
  digest::Sha256 digest_;
  std::uint64_t written_ = 0;
  double total_ = 1;
};

// Holds the model folder's install lock: at most one install per folder.
class FolderLock {
 public:
  // Ends in one of three states: held, busy, or neither when the folder could not be opened or
  // locked for another reason. It never waits. The lock sits on the folder itself, so the kernel
  // drops it even when the process is killed.
  explicit FolderLock(const std::string& folder) {
    auto fd = files::open(folder, O_RDONLY | O_DIRECTORY);
    if (!fd) return;
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
      busy_ = errno == EWOULDBLOCK;
      return;
    }
    // Kept only once the lock is taken, so a valid descriptor means the lock is held.
    fd_ = std::move(*fd);
  }
  bool held() const { return fd_.valid(); }
  bool busy() const { return busy_; }
  // Also lets install sync the folder after the rename.
  int fd() const { return fd_.get(); }

 private:
  files::Fd fd_;  // closing it releases the lock
  bool busy_ = false;
};

// Moves the verified temporary file to `target`. A plain file is replaced
// in one rename; a package folder is moved aside first and put back when
// the new file cannot take its place.
Status moveIntoPlace(const std::string& temp, const std::string& target) {
  struct stat st {};
  // lstat does not follow links: a link at the target is itself replaced, and the folder it points
  // to is left alone.
  const bool folder = ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!folder) {
    // Readers see the old file or the new one, never a mix. A target that does not exist yet takes
    // this path too.
    if (::rename(temp.c_str(), target.c_str()) != 0) return Status::fromErrno(errno, "rename", temp);
    return {};
  }
  const std::string aside = target + kReplacedSuffix;
  // A non-empty folder left here by an interrupted install would make the next rename fail.
  removeQuietly(aside);
  // A file cannot be renamed over a folder, so the folder has to go first. Until the second
  // rename, nothing is at the target.
  if (::rename(target.c_str(), aside.c_str()) != 0) return Status::fromErrno(errno, "rename", target);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved because putting the old folder back may overwrite errno.
    const int code = errno;
    ::rename(aside.c_str(), target.c_str());
    return Status::fromErrno(code, "rename", temp);
  }
  removeQuietly(aside);
  return {};
}

}  // namespace

// ---------------------------------------------------------------- manifest

std::optional<std::string> KokoroManifest::modelSha256() const {
  // Empty when the manifest has no entry for the package. The digest's form is not checked here.
  auto it = sha256s.find(packageName);
  if (it == sha256s.end()) return std::nullopt;
  return it->second;
}

const KokoroManifest& KokoroManifest::shipped() {
  static const KokoroManifest manifest{0, 24000, {{packageName, std::string(64, '0')}}};
  return manifest;
}

const std::optional<std::string>& KokoroManifest::shippedDownloadURL() {
  static const std::optional<std::string> none;
  return none;
}

bool KokoroManifest::isZeroDigest(const std::string& digest) { return digest == std::string(64, '0'); }

bool KokoroManifest::productionReady(const KokoroManifest& manifest, const std::optional<std::string>& downloadURL) {
  if (!downloadURL) return false;
  const std::size_t colon = downloadURL->find(':');
  if (colon == std::string::npos || downloadURL->compare(0, colon, "https") != 0) return false;
  if (manifest.version < 1) return false;
  const std::optional<std::string> digest = manifest.modelSha256();
  if (!digest || !isLowerHexDigest(*digest)) return false;
  return digest->find_first_not_of('0') != std::string::npos;
}

bool KokoroManifest::isProductionReady() { return productionReady(shipped(), shippedDownloadURL()); }

Json KokoroManifest::toJson() const {
  Json digests = Json::object();
  for (const auto& [name, digest] : sha256s) digests[name] = digest;
  return Json{{"version", version}, {"sample_rate", sampleRate}, {"sha256s", digests}};
}

// Unknown keys are ignored and digests are stored without checking their form. An empty "sha256s"
// object is accepted; install then refuses the manifest for want of a model digest.
Result<KokoroManifest> KokoroManifest::fromJson(const Json& value) {
  auto invalid = [](const std::string& why) { return Status::failure(EINVAL, "manifest: " + why); };
  if (!value.is_object()) return invalid("not an object");
  const auto version = json::getInteger(value, "version");
  if (!version) return invalid("\"version\" is missing or not an integer");
  const auto rate = json::getInteger(value, "sample_rate");
  if (!rate) return invalid("\"sample_rate\" is missing or not an integer");
  const Json* digests = json::getObject(value, "sha256s");
  if (!digests) return invalid("\"sha256s\" is missing or not an object");
  KokoroManifest m;
  m.version = *version;
  m.sampleRate = *rate;
  for (const auto& [name, digest] : digests->items()) {
    if (!digest.is_string()) return invalid("the digest of \"" + name + "\" is not a string");
    m.sha256s[name] = digest.get<std::string>();
  }
  return m;
}

// ---------------------------------------------------------------- errors

InstallError::InstallError(Kind kind, std::string payload, std::string got, bool cancelled, std::string description)
    : kind_(kind),
      payload_(std::move(payload)),
      got_(std::move(got)),
      cancelled_(cancelled),
      description_(std::move(description)) {}

InstallError InstallError::download(std::string detail) {
  // Built in its own statement because `detail` is moved in the call below, and the order in which
  // arguments are evaluated is not fixed.
  std::string d = "Couldn't download the Kokoro voice model: " + detail;
  return InstallError(Kind::download, std::move(detail), {}, false, std::move(d));
}

// The payload carries the expected digest and `got` the computed one; the description shows
// neither.
InstallError InstallError::shaMismatch(std::string expected, std::string got) {
  return InstallError(Kind::shaMismatch, std::move(expected), std::move(got), false,
                      "Downloaded model failed integrity check. Retry.");
}

InstallError InstallError::write(std::string detail) {
  std::string d = "Couldn't save the Kokoro voice model: " + detail;
  return InstallError(Kind::write, std::move(detail), {}, false, std::move(d));
}

InstallError InstallError::noDownloadURL() {
  return InstallError(Kind::noDownloadURL, {}, {}, false,
                      "Kokoro voice isn't available yet, no download URL is configured.");
}

// The transfer's message becomes the description unchanged; the flag lets callers tell a cancelled
// download from a broken one.
InstallError InstallError::transfer(std::string detail, bool cancelled) {
  std::string d = detail;
  return InstallError(Kind::transfer, std::move(detail), {}, cancelled, std::move(d));
}

// ---------------------------------------------------------------- lookups

std::optional<std::string> KokoroModelStore::modelFolder(const BaseDir& baseDir) {
  // A base folder "/data" gives "/data/Murla/kokoro", while the app support folder gets only
  // "/kokoro" appended.
  if (baseDir) return *baseDir + "/Murla/kokoro";
  if (auto support = platform::appSupportDir()) return *support + "/kokoro";
  return std::nullopt;
}

std::optional<std::string> KokoroModelStore::bundledModelPackageURL() {
  const std::optional<std::string> resources = platform::resourcesDir();
  if (!resources) return std::nullopt;
  const std::string path = *resources + "/kokoro-coreml/" + KokoroManifest::packageName;
  if (!exists(path)) return std::nullopt;
  return path;
}

std::optional<std::string> KokoroModelStore::installedModelPackageURL(const BaseDir& baseDir) {
  const std::optional<std::string> folder = modelFolder(baseDir);
  if (!folder) return std::nullopt;
  const std::string path = *folder + "/" + KokoroManifest::packageName;
  if (!exists(path)) return std::nullopt;
  return path;
}

// The bundled package wins even when another is installed; `baseDir` affects only the second
// lookup.
std::optional<std::string> KokoroModelStore::resolveModelPackageURL(const BaseDir& baseDir) {
  if (auto bundled = bundledModelPackageURL()) return bundled;
  return installedModelPackageURL(baseDir);
}

bool KokoroModelStore::isInstalled() { return isInstalled(std::nullopt); }

// A bundled package counts too, so this can stay true after uninstall.
bool KokoroModelStore::isInstalled(const BaseDir& baseDir) { return resolveModelPackageURL(baseDir).has_value(); }

// ---------------------------------------------------------------- install

void KokoroModelStore::install(const InstallRequest& request) {
  if (!request.downloadURL) throw InstallError::noDownloadURL();
  const std::optional<std::string> expected = request.manifest.modelSha256();
  // Checked before any download, since without a digest the body could not be verified.
  if (!expected) throw InstallError::shaMismatch("<missing>", "<missing>");

  const std::optional<std::string> folder = modelFolder(request.baseDir);
  // The fallback folder only gives the error below a path to name; nothing is created there.
  const std::string temp =
      folder.value_or("Murla/kokoro") + "/" + KokoroManifest::packageName + kTempSuffix;
  if (!folder) throw InstallError::write("could not create " + temp + ": no data folder");
  std::error_code ignored;
  // A failure here shows up next, as a lock that is neither busy nor held.
  std::filesystem::create_directories(*folder, ignored);
  // Taken before the old temporary file is unlinked, which could otherwise belong to a running
  // install. It is held until this function returns or throws.
  const FolderLock lock(*folder);
  if (lock.busy()) throw InstallError::write("another install into " + *folder + " is running");
  if (!lock.held()) throw InstallError::write("could not create " + temp);
  ::unlink(temp.c_str());  // left by an install that was killed

  PackageWriter writer(temp, request.progress);
  // The handlers leave their reason here and return false to stop the transfer; it is thrown once
  // the session has returned.
  std::optional<InstallError> failure;
  platform::HttpHandler handler;
  handler.onHead = [&](const platform::HttpHead& head) {
    if (head.status < 200 || head.status > 299) {
      failure = InstallError::download("HTTP " + std::to_string(head.status));
      return false;
    }
    // Keeps the progress divisor positive when the length is zero or negative.
    writer.setTotal(static_cast<double>(std::max<std::int64_t>(head.expectedLength, 1)));
    // Waits for a 2xx status, so an error response leaves no file behind.
    if (auto s = writer.create(); !s) {
      failure = InstallError::write(s.message());
      return false;
    }
    return true;
  };
  handler.onData = [&](std::string_view piece) {
    if (auto s = writer.append(piece); !s) {
      failure = InstallError::write(s.message());
      return false;
    }
    return true;
  };

  platform::HttpSession& session = request.session ? *request.session : platform::HttpSession::shared();
  const platform::HttpOutcome outcome = session.get(*request.downloadURL, handler, request.stop);
  if (outcome.kind == platform::HttpOutcome::Kind::finished && !writer.created()) {
    // An empty body never reaches onData; the file still has to exist.
    if (auto s = writer.create(); !s) failure = InstallError::write(s.message());
  }
  // A reason set by a handler goes before the outcome, which would say only that the handler
  // stopped.
  if (!failure) {
    switch (outcome.kind) {
      case platform::HttpOutcome::Kind::finished:
        // Writes and hashes the last partial block: of a 2.5 MiB body, the final 0.5 MiB is still
        // in memory here.
        if (auto s = writer.flush(); !s) failure = InstallError::write(s.message());
        break;
      case platform::HttpOutcome::Kind::cancelled:
        failure = InstallError::transfer(outcome.message, true);
        break;
      case platform::HttpOutcome::Kind::failed:
        // Without a response head the download never began; with one, it broke off midway.
        failure = outcome.headSeen ? InstallError::transfer(outcome.message, false)
                                   : InstallError::download(outcome.message);
        break;
      case platform::HttpOutcome::Kind::stoppedByHandler:
        failure = InstallError::write("the download stopped for no stated reason");
        break;
    }
  }
  if (failure) {
    writer.discard();
    throw *failure;
  }

  // Compared before the move, so a body that fails the check never replaces the installed model.
  const std::string got = writer.digestHex();
  if (got != *expected) {
    writer.discard();
    throw InstallError::shaMismatch(*expected, got);
  }
  if (auto s = writer.finish(); !s) {
    ::unlink(temp.c_str());
    throw InstallError::write(s.message());
  }
  const std::string target = *folder + "/" + KokoroManifest::packageName;
  if (auto s = moveIntoPlace(temp, target); !s) {
    ::unlink(temp.c_str());
    throw InstallError::write(s.message());
  }
  ::fsync(lock.fd());
  // Saved after the model is in place. A failure is ignored because the lookups do not read this
  // file.
  if (auto text = json::compact(request.manifest.toJson()))
    (void)files::writeAtomically(*folder + "/manifest.json", *text);
}

void KokoroModelStore::uninstall(const BaseDir& baseDir) {
  // Takes the whole folder, manifest included, and drops errors. A bundled package is not touched.
  if (auto folder = modelFolder(baseDir)) removeQuietly(*folder);
}

}  // namespace murla::speech
