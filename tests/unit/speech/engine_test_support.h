#pragma once
// What the speech engine tests share: two voices, the engines' run folders,
// a fixture folder whose "uv" runs a shell script, and the error a call throws.
#include "platform/paths.h"
#include "speech/kokoro_process_engine.h"
#include "speech/speech_engine.h"
#include "tests/unit/test_support.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace murla::speech::engine_test {

namespace fs = std::filesystem;
using test_support::writeFile;

inline const VoiceID kHeart(VoiceID::Namespace::kokoro, "af_heart");
inline const VoiceID kKore(VoiceID::Namespace::gemini, "Kore");

inline bool exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

inline std::vector<std::string> runFolders(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(platform::tempDir()))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
  return out;
}

// Whether the file at `p` appears within a minute (far longer than any child
// here takes, however loaded the machine).
inline bool waitForFile(const std::string& p) {
  for (int i = 0; i < 2400 && !exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return exists(p);
}

// A fixture folder with a "uv" that runs the given script with /bin/sh, so
// each test writes the script's behaviour as a few shell lines.
class Fixture {
 public:
  Fixture() : dir_(platform::tempDir() + "speech-test-" + std::to_string(counter_++)) {
    fs::create_directories(dir_);
    uv_ = dir_ + "/uv";
    writeFile(uv_, "#!/bin/sh\nshift 2\nexec /bin/sh \"$@\"\n");
    fs::permissions(uv_, fs::perms::owner_all);
  }
  ~Fixture() { fs::remove_all(dir_); }

  std::string script(const std::string& name, const std::string& body) const {
    const std::string path = dir_ + "/" + name;
    writeFile(path, body);
    return path;
  }
  std::shared_ptr<KokoroProcessEngine> kokoro(const std::string& body) const {
    const std::string uv = uv_;
    return std::make_shared<KokoroProcessEngine>(script("tts_kokoro.py", body), [uv] { return std::optional(uv); });
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& uv() const { return uv_; }

 private:
  static inline std::atomic<int> counter_{0};
  std::string dir_;
  std::string uv_;
};

// The SynthError a call throws, or nothing when it succeeded.
inline std::optional<SynthError> failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const SynthError& e) {
    return e;
  }
  return std::nullopt;
}

}  // namespace murla::speech::engine_test
