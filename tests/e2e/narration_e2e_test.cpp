// Narration end to end, as the service runs it: a Claude Code transcript
// grows line by line as the agent writes it, the real tailer reads it, the
// pump and the narration queue speak it through the persistent worker of the
// shipped Kokoro script (espeak-ng where the Kokoro voices are missing), and
// the WAV chunks arrive on the main queue in order. Then workers that
// misbehave: narration goes on through the one-shot engine.
#include "core/file_sink.h"
#include "core/log.h"
#include "narration/native_narration.h"
#include "narration/text/text_cleaner.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "speech/kokoro_process_engine.h"
#include "speech/kokoro_worker_engine.h"
#include "transcripts/claude_code.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace murla {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Wav {
  bool opened = false;
  double seconds = 0;
  double rms = 0;
};

Wav readWav(const std::string& path) {
  Wav w;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return w;
  std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, samples.data(), info.frames);
  sf_close(f);
  w.opened = true;
  w.seconds = info.samplerate ? static_cast<double>(info.frames) / info.samplerate : 0;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  w.rms = samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
  return w;
}

std::string assistantLine(const std::string& uuid, const std::string& text) {
  return R"({"parentUuid":null,"isSidechain":false,"type":"assistant","uuid":")" + uuid +
         R"(","timestamp":"2026-05-01T10:00:14.000Z","message":{"id":"msg_)" + uuid +
         R"(","role":"assistant","content":[{"type":"text","text":")" + text + R"("}]}})" + "\n";
}

// What an agent session writes: prompts, tool calls and results between the
// replies; replies with markdown and paragraphs.
const std::vector<std::string> kTranscript = {
    R"({"type":"summary","summary":"Fix the tailer","leafUuid":"x"})" "\n",
    R"({"type":"user","uuid":"u-1","message":{"role":"user","content":"Please fix the flaky tailer test."}})" "\n",
    assistantLine("a-1", "I found the cause. The **cursor** was reset on every tick."),
    R"({"type":"assistant","uuid":"a-2","message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"make test"}}]}})" "\n",
    R"({"type":"user","uuid":"u-2","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})" "\n",
    assistantLine("a-3", "The fix is in.\\n\\nAll `42` tests pass now, and the build is green."),
    assistantLine("a-4", "Done."),
};

struct Expected {
  std::string messageId;
  std::string text;
};
const std::vector<Expected> kExpected = {
    {"a-1", "I found the cause. The cursor was reset on every tick."},
    {"a-3", "The fix is in."},
    {"a-3", "All  tests pass now, and the build is green."},
};

class Narration : public ::testing::Test {
 protected:
  void SetUp() override {
    transcript_ = platform::tempDir() + "narration-e2e-" + std::to_string(counter_++) + ".jsonl";
    std::ofstream(transcript_).flush();
  }

  // Appends one line the way an agent does: in two writes, the second a
  // moment later, so that the tailer also sees a half-written line.
  void appendLikeAnAgent(const std::string& line) {
    const std::size_t half = line.size() / 2;
    {
      std::ofstream out(transcript_, std::ios::app | std::ios::binary);
      out << line.substr(0, half);
    }
    platform::runMainLoopFor(0.02);
    std::ofstream out(transcript_, std::ios::app | std::ios::binary);
    out << line.substr(half);
  }

  // Runs a session over the growing transcript and returns what reached the
  // player's side once `expected` chunks have arrived. The ten minutes only
  // guard against a hang: each chunk may take two starts of the script (a
  // worker, then the one-shot run), and at a load of 40 on eight cores one
  // start took half a minute.
  std::vector<AudioChunk> narrate(std::shared_ptr<speech::KokoroWorkerEngine> worker, std::size_t expected) {
    auto engine = std::make_shared<speech::KokoroProcessEngine>();
    std::vector<AudioChunk> enqueued, recorded;
    NativeNarration::SessionParts parts;
    parts.readPool = transcripts::SessionTailer::makeReadPool();
    parts.sessionId = "e2e/" + std::to_string(::getpid());
    parts.reader = std::make_shared<transcripts::ClaudeCodeReader>();
    parts.pathProvider = [path = transcript_] { return path; };
    parts.synth = NativeNarration::makeKokoroSynth(engine, worker, [] {
      return speech::SpeechConfig(speech::VoiceID(speech::VoiceID::Namespace::kokoro, "af_heart"));
    });
    parts.recordLive = [&](const AudioChunk& c) { recorded.push_back(c); };
    parts.enqueue = [&](const AudioChunk& c) {
      EXPECT_TRUE(platform::isMainThread());
      enqueued.push_back(c);
    };
    parts.settings = [] { return NarrationPump::Switches{false, false}; };
    auto session = NativeNarration::makeSession(std::move(parts));
    session->start();
    for (const std::string& line : kTranscript) appendLikeAnAgent(line);
    platform::runMainLoopFor(600, [&] { return enqueued.size() >= expected; });
    platform::runMainLoopFor(0.3);  // nothing more may arrive
    session->stop();
    EXPECT_EQ(recorded, enqueued) << "the history and the player saw different chunks";
    return enqueued;
  }

  void expectSpokenChunks(const std::vector<AudioChunk>& chunks) {
    ASSERT_EQ(chunks.size(), kExpected.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const AudioChunk& c = chunks[i];
      EXPECT_EQ(c.messageId, kExpected[i].messageId) << i;
      EXPECT_EQ(c.text, kExpected[i].text) << i;
      EXPECT_TRUE(c.ephemeral);
      EXPECT_EQ(fs::path(c.url).parent_path().string() + "/", platform::tempDir()) << c.url;
      EXPECT_EQ(fs::path(c.url).filename().string().find('/'), std::string::npos);
      const Wav wav = readWav(c.url);
      ASSERT_TRUE(wav.opened) << c.url;
      EXPECT_GT(wav.seconds, 0.3) << c.text;
      EXPECT_GT(wav.rms, 0.01) << c.text << ": silent";
    }
    // The longer sentence takes longer to say.
    EXPECT_GT(readWav(chunks[2].url).seconds, readWav(chunks[1].url).seconds);
  }

  std::string transcript_;
  static inline int counter_ = 0;
};

TEST_F(Narration, AGrowingTranscriptIsSpokenChunkByChunkThroughThePersistentWorker) {
  auto worker =
      std::make_shared<speech::KokoroWorkerEngine>(std::make_shared<platform::SerialQueue>("murla.test.worker.reap"));
  ASSERT_TRUE(worker->startAndWaitReady()) << "the shipped script's worker mode never became ready";
  const std::optional<pid_t> pid = worker->currentPid();
  const std::vector<AudioChunk> chunks = narrate(worker, kExpected.size());
  expectSpokenChunks(chunks);
  EXPECT_EQ(worker->currentPid(), pid) << "one worker serves the whole session";
  worker->stop();
}

// A real uv on the PATH that cannot provide the script's dependencies
// (offline: it fails to fetch them and exits before the script runs). The
// shipped runner then runs the script with python3, so the worker starts,
// once, and speaks with espeak-ng.
TEST_F(Narration, AnOfflineUvOnThePathLeavesTheWorkerToPython3) {
  const std::string bin = platform::tempDir() + "offline-uv-" + std::to_string(counter_++);
  fs::create_directories(bin);
  std::ofstream(bin + "/uv") << "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\n"
                                "echo 'error: Failed to fetch: `https://pypi.org/simple/kokoro/`' >&2\n"
                                "echo '  Caused by: dns error: failed to lookup address information: "
                                "Temporary failure in name resolution' >&2\nexit 2\n";
  fs::permissions(bin + "/uv", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  auto worker = std::make_shared<speech::KokoroWorkerEngine>(
      std::make_shared<platform::SerialQueue>("murla.test.worker.reap"), std::nullopt,
      speech::KokoroProcessEngine::defaultUvResolver(),
      std::map<std::string, std::string>{{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(worker->startAndWaitReady()) << "the worker did not start without the offline uv";
  const std::optional<pid_t> pid = worker->currentPid();
  expectSpokenChunks(narrate(worker, kExpected.size()));
  EXPECT_EQ(worker->currentPid(), pid) << "one worker serves the whole session";
  worker->stop();
  std::ifstream calls(bin + "/calls");
  std::vector<std::string> lines;
  for (std::string line; std::getline(calls, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u) << "the offline uv was asked once, for the one worker";
  EXPECT_EQ(lines[0].rfind("run --script ", 0), 0u) << lines[0];
  fs::remove_all(bin);
}

// Workers that fail in each way the service must survive; every chunk is
// then spoken by the one-shot engine instead. One test per case, so that
// each runs (and is timed out) on its own.
struct Misbehaviour {
  const char* tag;
  const char* script;  // python, run through the shipped runner
  const char* why;     // in the cause the fallback logs
  bool readyTimeOut;   // the case is about the ready time-out: a short one
};
const Misbehaviour kMisbehaviours[] = {
    {"NeverReady",
     "import sys, time\nprint('loading the model...')\nprint('{\"type\": 3')\nsys.stdout.flush()\ntime.sleep(600)\n",
     "did not become ready", true},
    {"DiesMidRequest",
     "import sys\nprint('{\"type\":\"ready\"}', flush=True)\nsys.stdin.readline()\nsys.exit(3)\n",
     "the worker exited (status 3)", false},
    {"ClaimsAWavItNeverWrote",
     "import json, sys\nprint('{\"type\":\"ready\"}', flush=True)\nfor line in sys.stdin:\n"
     "    r = json.loads(line)\n    print(json.dumps({'type': 'result', 'id': r.get('id'), 'ok': True}), flush=True)\n",
     "left no WAV", false},
};

void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.tag; }

class MisbehavingWorker : public Narration, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(MisbehavingWorker, LeavesNarrationToTheOneShotEngine) {
  const Misbehaviour& c = GetParam();
  const std::optional<std::string> uv = speech::KokoroProcessEngine::defaultUvResolver()();
  const std::string script = platform::tempDir() + "bad-worker-" + c.tag + ".py";
  std::ofstream(script) << c.script;
  // The other cases must not run into a time-out on a loaded machine.
  speech::KokoroWorkerTimeouts timeouts;
  timeouts.ready = c.readyTimeOut ? 5s : 60s;
  timeouts.result = 60s;
  auto worker = std::make_shared<speech::KokoroWorkerEngine>(
      std::make_shared<platform::SerialQueue>("murla.test.worker.reap"), script, [uv] { return uv; },
      std::map<std::string, std::string>{}, timeouts);
  expectSpokenChunks(narrate(worker, kExpected.size()));
  // The log says why each chunk went to the fallback.
  const std::shared_ptr<FileSink>& sink = Log::shared()->fileSink();
  ASSERT_TRUE(sink);
  sink->flush();
  std::ifstream logFile(sink->filePath());
  std::stringstream logText;
  logText << logFile.rdbuf();
  bool explained = false;
  for (std::string line; std::getline(logText, line);) {
    explained = explained || (line.find("per-spawn fallback") != std::string::npos &&
                              line.find("\"cause\"") != std::string::npos && line.find(c.why) != std::string::npos);
  }
  EXPECT_TRUE(explained) << "no logged fallback names the cause: " << c.why;
}

INSTANTIATE_TEST_SUITE_P(Narration, MisbehavingWorker, ::testing::ValuesIn(kMisbehaviours),
                         [](const ::testing::TestParamInfo<Misbehaviour>& info) { return std::string(info.param.tag); });

// The shipped script's worker mode answers bad requests and keeps serving.
TEST_F(Narration, TheShippedWorkerAnswersBadRequestsAndKeepsServing) {
  speech::KokoroWorkerEngine worker(std::make_shared<platform::SerialQueue>("murla.test.worker.reap"));
  ASSERT_TRUE(worker.startAndWaitReady());
  const std::optional<pid_t> pid = worker.currentPid();
  const std::string dir = platform::tempDir();
  struct Case {
    const char* name;
    std::string text;
    std::string out;
    bool spoken;
  };
  const Case cases[] = {
      {"a text that reads like an option", "--help is not an option here, just words.", dir + "opt.wav", true},
      {"only blanks", "   ", dir + "blank.wav", false},
      {"a relative path", "Relative paths are refused.", "relative.wav", false},
      {"a folder that does not exist", "Nowhere to write.", dir + "missing/folder/x.wav", false},
      {"quotes, backslashes and a line break", "She said \"hi\\there\"\nand left.", dir + "quotes.wav", true},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(worker.synthCombinedToFile(c.text, "am_adam", 1.5, c.out, &why), c.spoken) << c.name << ": " << why;
    if (c.spoken) {
      EXPECT_GT(readWav(c.out).rms, 0.01) << c.name;
    }
    EXPECT_EQ(worker.currentPid(), pid) << c.name << ": the worker did not survive";
  }
  worker.stop();
}

}  // namespace
}  // namespace murla

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(status);
}
