#pragma once
// What the tests of the coordinator driven whole share: a coordinator made
// by the composition root with a narration that only counts its starts and
// stops, transcript paths, file ages, WAV files and the top-level windows.
#include "tests/unit/app/coordinator/test_coordinator.h"
#include "app/coordinator/app_coordinator.h"
#include "app/coordinator/session_rules.h"
#include "core/service_state.h"
#include "core/state_store.h"
#include "speech/speech_worker.h"
#include "tests/unit/app/coordinator/scratch_files.h"
#include "tests/unit/memory_state_store.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace murla::app::coordinator_harness {

namespace fs = std::filesystem;

// A test file takes them all with `using namespace coordinator_harness;`.
using scratch_files::home;
using scratch_files::logText;
using scratch_files::PeerHoldsTheLock;
using scratch_files::readFile;
using scratch_files::stateObject;
using scratch_files::writeFile;

inline std::string claudeTranscript(const std::string& cwd, const std::string& id) {
  return SessionRules::derivedTranscript(home(), cwd, id);
}

// Counts what the coordinator starts and stops instead of narrating.
struct CountingNarration : NarrationHandle {
  std::shared_ptr<std::atomic<int>> started, stopped;
  void start(transcripts::PrimedLookup) override { ++*started; }
  void stop() override { ++*stopped; }
};

struct Harness {
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> stopped = std::make_shared<std::atomic<int>>(0);
  bool spawnDisabled = true;
  std::shared_ptr<speech::SpeechWorker> worker;
  std::shared_ptr<StateStore> state;
  std::function<void(CoordinatorParts&)> configure;

  std::shared_ptr<AppCoordinator> make() {
    CoordinatorParts parts = testParts();
    parts.narration = [s = started, t = stopped](NarrationArgs) -> std::unique_ptr<NarrationHandle> {
      auto n = std::make_unique<CountingNarration>();
      n->started = s;
      n->stopped = t;
      return n;
    };
    parts.spawnDisabled = [this] { return spawnDisabled; };
    if (worker) parts.worker = worker;
    if (state) parts.stateFile = std::make_shared<StateFile>(state);
    if (configure) configure(parts);
    return testCoordinator(std::move(parts), "test.sock");
  }
};

// A coordinator over a store of the test's own, with a default file behind
// it that says something else.
struct OverItsOwnStore {
  std::shared_ptr<test_support::MemoryStateStore> store = std::make_shared<test_support::MemoryStateStore>();
  Harness h;
  std::shared_ptr<AppCoordinator> co;
  OverItsOwnStore() {
    writeFile(ServiceState::path(), R"({"volume": 10})");
    h.state = store;
    co = h.make();
  }
};

inline QWidget* topLevelNamed(const char* name) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == name && w->isVisible()) return w;
  }
  return nullptr;
}

inline void setAgeMinutes(const std::string& path, double minutes) {
  const auto when = std::chrono::system_clock::now() - std::chrono::duration<double>(minutes * 60);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A 16-bit mono WAV header for `dataBytes` of samples; the samples themselves
// are left to the caller (a sparse file holds zeros).
inline std::string wavHeader(std::uint32_t dataBytes) {
  std::string h = "RIFF";
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff); };
  auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff); };
  u32(36 + dataBytes);
  h += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(24000);
  u32(48000);
  u16(2);
  u16(16);
  h += "data";
  u32(dataBytes);
  return h;
}

inline std::string wavFile(const std::string& name, std::uint32_t dataBytes) {
  const std::string path = home() + "/" + name;
  writeFile(path, wavHeader(dataBytes));
  fs::resize_file(path, 44 + dataBytes);
  return path;
}

}  // namespace murla::app::coordinator_harness
