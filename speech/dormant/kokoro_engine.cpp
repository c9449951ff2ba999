/*
 * Finds a model package on disk, checks that it can be opened and is not empty, and tracks whether
 * the engine is not ready, ready or speaking. Loading is lazy: loadIfNeeded and synthesize both go
 * through loadLocked under the one lock that guards state and model. A failed load keeps its
 * reason and is tried again at the next call, while a successful one is kept. The WAV header
 * builder stands apart and uses no engine state.
 */
#include "speech/dormant/kokoro_engine.h"

#include "speech/dormant/kokoro_model_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>

namespace murla::speech {

namespace {

// Lowest byte first whatever the machine's own order, as RIFF requires: 24000 (0x5DC0) in four
// bytes becomes C0 5D 00 00.
void putLE(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

// ---------------------------------------------------------------- the package

Result<KokoroModel> KokoroModel::load(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Status::fromErrno(errno, "stat", path);
  KokoroModel model{path, Form::file};
  if (S_ISREG(st.st_mode)) {
    if (st.st_size == 0) return Status::failure(EINVAL, "empty package " + path);
    auto fd = files::open(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return fd.status();
    // stat needs no read permission on the file itself, so one byte is read to prove that the
    // content can be reached.
    auto first = files::readRange(fd->get(), 0, 1, path);
    if (!first) return first.status();
    if (first->empty()) return Status::failure(EINVAL, "empty package " + path);
    return model;
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code error;
    std::filesystem::directory_iterator it(path, error);
    if (error) return Status::failure(error.value(), "open " + path + ": " + error.message());
    // A default-made iterator is the end, so equality here means the folder has no entries; "."
    // and ".." are not listed.
    if (it == std::filesystem::directory_iterator())
      return Status::failure(EINVAL, "empty package folder " + path);
    model.form = Form::folder;
    return model;
  }
  return Status::failure(EINVAL, path + " is neither a file nor a folder");
}

// ---------------------------------------------------------------- values

std::string KokoroEngine::State::describe() const {
  switch (kind_) {
    case Kind::notReady:
      return "notReady(reason: \"" + reason_ + "\")";
    case Kind::ready:
      return "ready";
    case Kind::speaking:
      return "speaking";
  }
  return "";
}

std::optional<std::string> KokoroEngine::wavHeader(std::int64_t pcmBytes, std::int64_t rate) {
  constexpr std::int64_t max32 = std::numeric_limits<std::uint32_t>::max();
  // Keeps every 32-bit field from wrapping: the RIFF size is pcmBytes + 36 and the byte rate is
  // twice the sample rate. Testing against the reduced limits avoids overflow in the test itself.
  if (pcmBytes < 0 || rate < 0 || pcmBytes > max32 - 36 || rate > max32 / 2) return std::nullopt;
  std::string h = "RIFF";
  // The 36 bytes after this field and before the samples: 4 for "WAVE", 24 for the format block
  // with its heading, 8 for the data heading. One second at 24000 has 48000 PCM bytes, giving
  // 48036.
  putLE(h, static_cast<std::uint32_t>(36 + pcmBytes), 4);
  h += "WAVE";
  h += "fmt ";
  putLE(h, 16, 4);  // size of the format block
  putLE(h, 1, 2);   // PCM
  putLE(h, 1, 2);   // one channel
  putLE(h, static_cast<std::uint32_t>(rate), 4);
  putLE(h, static_cast<std::uint32_t>(rate * 2), 4);  // bytes per second
  putLE(h, 2, 2);                                     // bytes per frame
  putLE(h, 16, 2);                                    // bits per sample
  h += "data";
  putLE(h, static_cast<std::uint32_t>(pcmBytes), 4);
  return h;
}

// ---------------------------------------------------------------- the engine

KokoroEngine::KokoroEngine(std::optional<std::string> baseDir, std::optional<std::string> resources)
    : baseDir_(std::move(baseDir)), resources_(std::move(resources)), state_(State::notReady("not yet loaded")) {}

KokoroEngine::State KokoroEngine::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

std::optional<KokoroModel> KokoroEngine::model() const {
  std::lock_guard guard(lock_);
  return model_;
}

KokoroEngine::State KokoroEngine::loadIfNeeded() {
  std::lock_guard guard(lock_);
  return loadLocked();
}

// The caller must hold lock_. Ready and speaking return at once, so the package is resolved only
// while none has loaded.
KokoroEngine::State KokoroEngine::loadLocked() {
  if (!state_.isNotReady()) return state_;
  const std::optional<std::string> package = KokoroModelStore::resolveModelPackageURL(baseDir_, resources_);
  if (!package) {
    state_ = State::notReady("model not installed");
    return state_;
  }
  Result<KokoroModel> loaded = KokoroModel::load(*package);
  if (!loaded) {
    state_ = State::notReady("load failed: " + loaded.message());
    return state_;
  }
  model_ = std::move(*loaded);
  state_ = State::ready();
  return state_;
}

void KokoroEngine::synthesize(const std::string&, const std::string&) {
  std::unique_lock guard(lock_);
  const State state = loadLocked();
  if (state.isNotReady()) throw SynthError::notReady(state.reason());
  // Checked and set under one hold of the lock, so two callers cannot both claim the speaking
  // state.
  if (state.kind() == State::Kind::speaking) throw SynthError::notReady("already speaking");
  state_ = State::speaking();
  // Released before `restore` exists, because its destructor takes the same lock. The refusals
  // above throw earlier, so a refused caller never resets the state of the call in progress.
  guard.unlock();
  // Back to ready however the call ends.
  struct Restore {
    KokoroEngine* engine;
    ~Restore() {
      std::lock_guard g(engine->lock_);
      engine->state_ = State::ready();
    }
  } restore{this};
  throw SynthError::inferenceUnimplemented();
}

}  // namespace murla::speech
