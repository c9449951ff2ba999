#include "platform/sound_file.h"

#include "platform/module_loader.h"
#include "platform/sound_file_calls.h"

#include <unistd.h>

namespace murla::platform {

namespace {

// Loaded once, on the first call; null (with the reason) when the module is
// missing or from another build.
const SoundFileCalls* calls(std::string* why) {
  static std::string missing;
  static const SoundFileCalls* loaded = [] {
    const LoadedModule module = loadModule(kSoundFileModule, kSoundFileEntry);
    const auto* c = static_cast<const SoundFileCalls*>(module.calls);
    if (c && c->version == SoundFileCalls::kVersion) return c;
    missing = c ? std::string(kSoundFileModule) + " is from another build" : module.why;
    return static_cast<const SoundFileCalls*>(nullptr);
  }();
  if (!loaded && why) *why = "no sound file reader: " + missing;
  return loaded;
}

}  // namespace

std::unique_ptr<SoundFileReader> SoundFileReader::open(int fd, std::string* why) {
  const SoundFileCalls* c = calls(why);
  if (!c) {
    ::close(fd);
    return nullptr;
  }
  SoundFileFormat format;
  void* handle = c->openReader(fd, &format, why);
  if (!handle) return nullptr;
  return std::unique_ptr<SoundFileReader>(new SoundFileReader(c, handle, format));
}

SoundFileReader::~SoundFileReader() { static_cast<const SoundFileCalls*>(calls_)->closeReader(handle_); }

std::int64_t SoundFileReader::read(float* out, std::int64_t frames) {
  return static_cast<const SoundFileCalls*>(calls_)->read(handle_, out, frames);
}

std::string SoundFileReader::readError() const { return static_cast<const SoundFileCalls*>(calls_)->readError(handle_); }

bool probeSoundFile(int fd, std::string* why) {
  if (const SoundFileCalls* c = calls(why)) return c->probe(fd, why);
  ::close(fd);
  return false;
}

bool loadSoundFileModule(std::string* why) { return calls(why) != nullptr; }

bool writeFloatWav(int fd, const float* samples, std::int64_t frames, int rate, int channels) {
  const SoundFileCalls* c = calls(nullptr);
  return c && c->writeFloatWav(fd, samples, frames, rate, channels);
}

}  // namespace murla::platform
