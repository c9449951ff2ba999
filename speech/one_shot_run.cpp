#include "speech/one_shot_run.h"

#include "core/clock.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/child_process.h"
#include "platform/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace murla::speech {

void CurrentChild::begin() {
  std::lock_guard guard(lock_);
  child_.reset();
  starting_ = true;
  cancelPending_ = false;
}

void CurrentChild::set(std::shared_ptr<platform::Child> child) {
  bool cancelled = false;
  {
    std::lock_guard guard(lock_);
    child_ = child;
    cancelled = cancelPending_;
    starting_ = false;
    cancelPending_ = false;
  }
  if (cancelled && child) child->terminate();
}

void CurrentChild::clearIf(const std::shared_ptr<platform::Child>& child) {
  std::lock_guard guard(lock_);
  if (child_ == child) child_.reset();
}

std::shared_ptr<platform::Child> CurrentChild::get() const {
  std::lock_guard guard(lock_);
  return child_;
}

void CurrentChild::terminate() {
  std::shared_ptr<platform::Child> child;
  {
    std::lock_guard guard(lock_);
    child = child_;
    if (!child && starting_) cancelPending_ = true;
  }
  // The layer signals only while the child is unreaped, so a finished
  // child's id, perhaps reused by now, is never hit.
  if (child) child->terminate();
}

namespace oneshot {

namespace {

// Output kept in memory per run; beyond it only the layer's last line is.
constexpr std::size_t kCaptureLimit = std::size_t{1} << 20;
constexpr std::chrono::milliseconds kKillGrace{2000};
constexpr std::chrono::milliseconds kBaseLimit{120'000};
constexpr std::chrono::milliseconds kPerCharacter{250};

// Who a file is: a rewrite in place or a replacement changes one of these.
struct Identity {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime;
  timespec ctime;
  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

std::optional<Identity> identityOf(const std::string& path, bool* regular = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (regular) *regular = S_ISREG(st.st_mode);
  return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Removes the run folder when the run ends, however it ends.
struct FolderGuard {
  std::string path;
  ~FolderGuard() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

std::string redacted(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "[redacted]");
  return text;
}

}  // namespace

std::string newRunFolder(std::string_view prefix) {
  return platform::tempDir() + std::string(prefix) + std::to_string(::getpid()) + "-" +
         std::to_string(clock::nowMillis()) + "-" + ids::uuid().substr(0, 8);
}

std::chrono::milliseconds timeLimitFor(std::string_view text) {
  std::int64_t characters = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  return kBaseLimit + kPerCharacter * characters;
}

std::string lastLine(std::string_view output) {
  if (!text::isValidUtf8(output)) return {};
  // Byte length of a line break starting at `i`, or 0.
  auto breakAt = [&](std::size_t i) -> std::size_t {
    const auto c = static_cast<unsigned char>(output[i]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
    if (c == 0xC2 && i + 1 < output.size() && static_cast<unsigned char>(output[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < output.size() && static_cast<unsigned char>(output[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(output[i + 2]) == 0xA8 || static_cast<unsigned char>(output[i + 2]) == 0xA9))
      return 3;
    return 0;
  };
  std::string_view last;
  std::size_t start = 0;
  for (std::size_t i = 0; i < output.size();) {
    if (const std::size_t n = breakAt(i)) {
      if (i > start) last = output.substr(start, i - start);
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (output.size() > start) last = output.substr(start);
  return std::string(last);
}

void run(const Request& request, CurrentChild& current) {
  current.begin();
  const std::string folder = std::filesystem::path(request.textFile).parent_path().string();
  // Private to the user: the text may be anything the agent wrote. A folder
  // that cannot be made is the failure to report (an unwritable temporary
  // folder), not the missing file that would follow from it.
  if (Status made = files::makeFolders(folder); !made) {
    throw SynthError::synthesisFailed("couldn't make a folder for the speech text: " + made.message());
  }
  FolderGuard guard{folder};
  if (Status written = files::writeAtomically(request.textFile, request.text, {0600, files::Sync::None});
      !written) {
    throw SynthError::synthesisFailed("couldn't write speech text: " + written.message());
  }

  // A WAV from an earlier run must not pass for this one's: remove it, and
  // should that fail, remember who it was so that only a new file counts.
  ::unlink(request.outPath.c_str());
  const std::optional<Identity> before = identityOf(request.outPath);

  platform::ChildOptions options;
  options.program = request.plan.executablePath;
  options.args = request.plan.arguments;
  options.inheritEnvironment = false;
  for (const auto& [name, value] : request.plan.environment) options.environment[name] = value;
  options.input = platform::ChildStdio::Inherit;
  options.output = platform::ChildStdio::Pipe;
  options.errors = platform::ChildStdio::SameAsStdout;
  options.captureLimit = kCaptureLimit;

  auto child = std::make_shared<platform::Child>(options);
  if (!child->started()) {
    current.set(nullptr);
    throw SynthError::synthesisFailed(request.spawnFailed + child->spawnError());
  }
  current.set(child);
  const std::chrono::milliseconds limit =
      request.timeLimit > std::chrono::milliseconds::zero() ? request.timeLimit : timeLimitFor(request.text);
  const bool ended = child->wait(limit);
  if (!ended) {
    child->terminateThenKill(kKillGrace);
    child->wait();
  }
  current.clearIf(child);
  platform::ChildResult result = child->takeResult();

  if (!ended) {
    const auto ms = limit.count();
    throw SynthError::synthesisFailed("timed out after " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                                                                           : std::to_string(ms) + " ms"));
  }
  // A signal reads as its number, as an exit status would.
  const int status = result.exit.exited ? result.exit.code : result.exit.signal;
  bool regular = false;
  const std::optional<Identity> after = identityOf(request.outPath, &regular);
  if (result.exit.exited && status == 0 && after && regular && after != before) return;

  std::string tail = result.output.size() < kCaptureLimit ? lastLine(result.output)
                                                          : lastLine(result.lastErrorLine);
  tail = redacted(std::move(tail), request.secret);
  throw SynthError::synthesisFailed(tail.empty() ? "exit code " + std::to_string(status)
                                                 : "exit " + std::to_string(status) + ": " + tail);
}

void runReportingChunk(const Request& request, CurrentChild& current, const char* engineClass,
                       const SpeechConfig& config, const std::string& spokenText, const ChunkCallback& onChunk) {
  try {
    run(request, current);
  } catch (const SynthError& e) {
    // The caller reports the failure with what it was doing; here it is
    // only a detail.
    Log::shared()
        ->child({{"class", engineClass}, {"method", "synthesize"}})
        ->debug("one-shot synthesis failed", {{"voice", config.voice.id}, {"detail", e.payload()}});
    throw;
  }
  if (onChunk) onChunk(SynthChunk{request.outPath, spokenText, 0});
}

}  // namespace oneshot
}  // namespace murla::speech
