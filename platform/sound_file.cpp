/*
 * Opens, probes and writes sound files, choosing between two readers behind one interface. A
 * descriptor is first offered to plain_wav; only when that does not recognise it is the libsndfile
 * module asked for, so plain WAVs are read without it. Writing always goes through the module.
 * Opening and probing take over the descriptor, on failure too.
 */
#include "platform/sound_file.h"

#include "platform/module_loader.h"
#include "platform/plain_wav.h"
#include "platform/sound_file_calls.h"

#include <unistd.h>

namespace murla::platform {

namespace {

// Loaded once, on the first call; null (with the reason) when the module is
// missing or from another build, or not loaded yet when asked on the main
// thread.
const SoundFileCalls* calls(std::string* why) {
  // Collected locally because `why` may be null; the caller's string is written only on failure.
  std::string missing;
  const auto* loaded = moduleCalls<SoundFileCalls>(kSoundFileModule, kSoundFileEntry, &missing);
  if (!loaded && why) *why = "no sound file reader: " + missing;
  return loaded;
}

// A file libsndfile reads, through the module.
class ModuleReader final : public SoundFileReader {
 public:
  ModuleReader(const SoundFileCalls* calls, void* handle, SoundFileFormat format)
      : SoundFileReader(format), calls_(calls), handle_(handle) {}
  // The handle belongs to this reader and goes back through the same table that made it. The table
  // itself is only borrowed.
  ~ModuleReader() override { calls_->closeReader(handle_); }
  std::int64_t read(float* out, std::int64_t frames) override { return calls_->read(handle_, out, frames); }
  std::string readError() const override { return calls_->readError(handle_); }
  bool throughLibsndfile() const override { return true; }

 private:
  const SoundFileCalls* calls_;
  void* handle_;
};

// A plain WAV, read here.
class PlainWavReader final : public SoundFileReader {
 public:
  PlainWavReader(int fd, const plain_wav::Layout& layout) : SoundFileReader(layout.format), fd_(fd), layout_(layout) {}
  ~PlainWavReader() override { ::close(fd_); }
  std::int64_t read(float* out, std::int64_t frames) override {
    // Reads from the position in at_ and moves it on by what was got: after 4096 from 0, the next
    // read starts at 4096. The end and a failure both return 0, and readError tells them apart.
    const std::int64_t got = plain_wav::read(fd_, layout_, at_, out, frames, &error_);
    if (got <= 0) return 0;
    at_ += got;
    return got;
  }
  std::string readError() const override { return error_; }
  bool throughLibsndfile() const override { return false; }

 private:
  int fd_;
  plain_wav::Layout layout_;
  std::int64_t at_ = 0;
  std::string error_;
};

}  // namespace

// The descriptor ends up with the reader, whose destructor closes it, or is closed here when there
// is no module. Once passed to openReader it is the module's concern and is not closed here again.
std::unique_ptr<SoundFileReader> SoundFileReader::open(int fd, std::string* why) {
  if (const std::optional<plain_wav::Layout> layout = plain_wav::look(fd)) {
    return std::make_unique<PlainWavReader>(fd, *layout);
  }
  const SoundFileCalls* c = calls(why);
  if (!c) {
    ::close(fd);
    return nullptr;
  }
  SoundFileFormat format;
  void* handle = c->openReader(fd, &format, why);
  if (!handle) return nullptr;
  return std::make_unique<ModuleReader>(c, handle, format);
}

// Recognising the layout is enough for a plain WAV; no samples are read. The descriptor is used up
// whatever the answer, closed here or handed to the module's probe.
bool probeSoundFile(int fd, std::string* why) {
  if (plain_wav::look(fd)) {
    ::close(fd);
    return true;
  }
  if (const SoundFileCalls* c = calls(why)) return c->probe(fd, why);
  ::close(fd);
  return false;
}

bool loadSoundFileModule(std::string* why) { return calls(why) != nullptr; }

// Gives only false when the module is not there, since the caller has no place for a reason.
bool writeFloatWav(int fd, const float* samples, std::int64_t frames, int rate, int channels) {
  const SoundFileCalls* c = calls(nullptr);
  return c && c->writeFloatWav(fd, samples, frames, rate, channels);
}

}  // namespace murla::platform
