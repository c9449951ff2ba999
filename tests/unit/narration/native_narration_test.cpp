// The native narration session: where its work runs, priming, the queue
// label, the chunk files' names (a session id never steers a path), and the
// synthesis road from worker to one-shot fallback, chunk by chunk.
#include "narration/native_narration.h"
#include "core/file_sink.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "narration/text/spoken_text.h"
#include "narration/text/text_cleaner.h"
#include "playback/message_history_queue.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "speech/kokoro_worker_engine.h"
#include "speech/speech_engine.h"
#include "tests/unit/ready_engine.h"
#include "tests/unit/test_support.h"
#include "selftest/transcript_suites_fixtures.h"
#include "transcripts/claude_code.h"
#include "transcripts/gemini.h"
#include "transcripts/opencode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <filesystem>
#include <future>
#include <mutex>
#include <semaphore>

namespace murla {
namespace {

namespace fs = std::filesystem;
using test_support::writeFile;

TEST(NativeNarration, QueueLabelTakesTheFirstEightCharactersOfTheSessionId) {
  const std::pair<std::string, std::string> cases[] = {
      {"0123456789abcdef", "murla.narration.01234567"},
      {"01234567", "murla.narration.01234567"},
      {"abc", "murla.narration.abc"},
      {"", "murla.narration."},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "murla.narration.\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
  };
  for (const auto& [sid, label] : cases) EXPECT_EQ(NativeNarration::queueLabel(sid), label) << sid;
}

// The session id comes from outside (the control socket, a transcript's
// name): inside a file name it can neither leave the temporary folder nor
// make the name too long.
TEST(NativeNarration, ASessionIdNeverSteersTheChunkFilesPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"4f1c-9a2b_x.y", "4f1c-9a2b_x.y"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"a/b\\c", "a_b_c"},
      {"line\nbreak and space", "line_break_and_space"},
      {"\u00e9", "__"},
      {std::string(100, 'z'), std::string(64, 'z')},
      {"", ""},
  };
  for (const auto& [sid, safe] : cases) {
    EXPECT_EQ(NativeNarration::fileNameSafe(sid), safe) << sid;
    const fs::path wav = NativeNarration::chunkWavPath(sid, 3);
    EXPECT_EQ(wav.parent_path().string() + "/", platform::tempDir()) << sid;
    const std::string name = wav.filename().string();
    const std::string head = "murla-narr-" + std::to_string(::getpid()) + "-" + safe + "-3-";
    EXPECT_EQ(name.rfind(head, 0), 0u) << name;
    EXPECT_EQ(name.size(), head.size() + 8 + 4) << name;
    EXPECT_EQ(wav.extension(), ".wav");
  }
  EXPECT_NE(NativeNarration::chunkWavPath("s", 0), NativeNarration::chunkWavPath("s", 0)) << "paths must be fresh";
}

// ---------------------------------------------------------------- synthesis road

// A one-shot engine whose outcome the test sets.
class FallbackEngine : public speech::SpeechEngine {
 public:
  enum class Outcome { writesAndReports, reportsOtherPath, reportsWithoutFile, throws };
  explicit FallbackEngine(Outcome outcome) : outcome_(outcome) {}
  const speech::EngineDescriptor& descriptor() const override { return descriptor_; }
  speech::Readiness readiness() const override { return speech::Readiness::ready(); }
  void synthesize(const std::string& text, const speech::SpeechConfig&, const speech::SynthesisSink& sink,
                  speech::Chunking, const speech::ChunkCallback& onChunk) override {
    texts.push_back(text);
    const std::string path = sink.filePath.value_or("");
    switch (outcome_) {
      case Outcome::writesAndReports:
        writeFile(path, "RIFF");
        onChunk({path, text, 0});
        break;
      case Outcome::reportsOtherPath:
        writeFile(path, "RIFF");
        onChunk({path + ".other", text, 0});
        break;
      case Outcome::reportsWithoutFile:
        onChunk({path, text, 0});
        break;
      case Outcome::throws:
        throw speech::SynthError::synthesisFailed("exit 1");
    }
  }
  std::vector<std::string> texts;

 private:
  speech::EngineDescriptor descriptor_{"kokoro", speech::VoiceID::Namespace::kokoro, true};
  Outcome outcome_;
};

// A worker (bash) that refuses any chunk containing "refused" and serves the rest.
std::shared_ptr<speech::KokoroWorkerEngine> choosyWorker(const std::string& dir) {
  fs::create_directories(dir);
  writeFile(dir + "/uv", "#!/bin/sh\nshift 2\nexec /bin/bash \"$@\"\n");
  fs::permissions(dir + "/uv", fs::perms::owner_all);
  writeFile(dir + "/tts_kokoro.py", R"BASH(printf '{"type":"ready"}\n'
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$WORKER_LOG"
  r=${line##*\"id\":}; id=${r%%[!0-9]*}
  out=${line#*\"outWav\":\"}; out=${out%%\"*}
  case $line in
    *refused*) printf '{"type":"result","id":%s,"ok":false,"error":"no"}\n' "$id" ;;
    *) printf 'RIFF' > "$out"; printf '{"type":"result","id":%s,"ok":true}\n' "$id" ;;
  esac
done
)BASH");
  const std::string uv = dir + "/uv";
  return std::make_shared<speech::KokoroWorkerEngine>(std::make_shared<platform::SerialQueue>("murla.test.worker.reap"),
                                                      dir + "/tts_kokoro.py", [uv] { return std::optional(uv); },
                                                      std::map<std::string, std::string>{{"WORKER_LOG", dir + "/log"}});
}

TEST(NativeNarration, EachChunkTriesTheWorkerFirstAndFallsBackAloneWhenItCannot) {
  using Outcome = FallbackEngine::Outcome;
  struct Case {
    const char* name;
    Outcome outcome;
    bool fallbackKept;
  };
  const Case cases[] = {
      {"the engine speaks it", Outcome::writesAndReports, true},
      {"the engine reports another file", Outcome::reportsOtherPath, false},
      {"the engine reports a file it never wrote", Outcome::reportsWithoutFile, false},
      {"the engine fails", Outcome::throws, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = platform::tempDir() + "narr-synth-" + std::to_string(n++);
    auto worker = choosyWorker(dir);
    auto engine = std::make_shared<FallbackEngine>(c.outcome);
    int configReads = 0;
    const NarrationPump::Synth synth = NativeNarration::makeKokoroSynth(engine, worker, [&] {
      ++configReads;
      return speech::SpeechConfig(speech::VoiceID(speech::VoiceID::Namespace::kokoro, "bf_emma"), 1.25);
    });
    std::vector<std::pair<std::string, std::string>> pieces;
    std::vector<std::string> told;  // every chunk in order, a gap as "-"
    synth("First line.\nThen refused here.\nThird line.", "sess/1", "m", [&](const std::string& t, const std::string& w) {
      told.push_back(w.empty() ? "-" : t);
      if (!w.empty()) pieces.emplace_back(t, w);
      return true;
    });
    EXPECT_EQ(told, (std::vector<std::string>{"First line.", c.fallbackKept ? "Then refused here." : "-", "Third line."}))
        << c.name;

    std::vector<std::string> texts;
    for (const auto& [t, w] : pieces) {
      texts.push_back(t);
      EXPECT_TRUE(fs::is_regular_file(w)) << c.name << ": " << w;
    }
    const std::vector<std::string> expected =
        c.fallbackKept ? std::vector<std::string>{"First line.", "Then refused here.", "Third line."}
                       : std::vector<std::string>{"First line.", "Third line."};
    EXPECT_EQ(texts, expected) << c.name;
    EXPECT_EQ(engine->texts, std::vector<std::string>{"Then refused here."}) << c.name;
    EXPECT_EQ(configReads, 1) << c.name << ": the configuration is read once per message";
    const std::string log = test_support::readFile(dir + "/log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << c.name << ": every chunk goes to the worker first";
    EXPECT_NE(log.find(R"("speed":"1.25")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("voice":"bf_emma")"), std::string::npos) << log;
    for (const auto& [t, w] : pieces) fs::remove(w);
    worker.reset();
    fs::remove_all(dir);
  }
}

TEST(NativeNarration, WithoutAWorkerTheEngineSpeaksAndNothingIsReportedForEmptyText) {
  auto engine = std::make_shared<FallbackEngine>(FallbackEngine::Outcome::writesAndReports);
  int configReads = 0;
  const auto synth = NativeNarration::makeKokoroSynth(engine, nullptr, [&] {
    ++configReads;
    return speech::SpeechConfig(speech::VoiceID(speech::VoiceID::Namespace::kokoro, "af_heart"));
  });
  int pieces = 0;
  synth("", "s", "m", [&](const std::string&, const std::string&) { return ++pieces > 0; });
  EXPECT_EQ(pieces, 0);
  EXPECT_EQ(configReads, 0) << "no chunks: nothing is read or spoken";
  synth("One line only.", "s", "m", [&](const std::string&, const std::string& wav) {
    ++pieces;
    fs::remove(wav);
    return true;
  });
  EXPECT_EQ(pieces, 1);
  EXPECT_EQ(engine->texts, std::vector<std::string>{"One line only."});
}

// A message long enough to wait in a file while it is spoken: every chunk
// is spoken in order with its own text, and once the message is done and
// its text let go, stepping back replays it from the history, chunk for
// chunk with the same texts.
TEST(NativeNarration, ALongMessageIsSpokenInFullAndStillReplaysFromTheHistoryOnceDone) {
  auto engine = std::make_shared<FallbackEngine>(FallbackEngine::Outcome::writesAndReports);
  const auto synth = NativeNarration::makeKokoroSynth(engine, nullptr, [] {
    return speech::SpeechConfig(speech::VoiceID(speech::VoiceID::Namespace::kokoro, "af_heart"));
  });
  auto history = MessageHistoryQueue::create(
      RingCacheConfig{20, 209'715'200, test_support::scratchDir("narr-long-ring-") + "/history-ring"});
  std::vector<AudioChunk> played;
  NarrationPump pump(
      synth, [&](const AudioChunk& chunk) { history->recordLive(chunk); },
      [&](const AudioChunk& chunk) {
        played.push_back(chunk);
        fs::remove(chunk.url);  // played: the ring keeps its own copy
      },
      [] { return NarrationPump::Switches{}; });

  // Lines of about 480 characters once cleaned, each one chunk.
  std::string sentences;
  for (int i = 0; i < 10; ++i) sentences += "The **parser** reads each line once, see [the docs](https://x.y/z). ";
  std::string text;
  for (int line = 0; text.size() < 3 * SpokenText::kFileBytes / 2; ++line) {
    text += "Line " + std::to_string(line) + ". " + sentences + "\n";
  }
  const std::string cleaned = TextCleaner::cleanForSpeech(text);
  ASSERT_GE(cleaned.size(), SpokenText::kFileBytes) << "long enough to be written aside";
  const std::vector<std::string> expected = NarrationChunker::split(cleaned);

  pump.ingest("s", "long", text);
  ASSERT_EQ(played.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(played[i].text, expected[i]) << "chunk " << i;
    ASSERT_EQ(played[i].albumLine, text::graphemePrefix(cleaned, NarrationPump::albumLineChars));
  }
  EXPECT_EQ(engine->texts, expected) << "each chunk was spoken once, in order";

  pump.ingest("s", "after", "A short message after the long one.");
  const std::vector<AudioChunk> replay = history->goToPreviousMessage();
  ASSERT_EQ(replay.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(replay[i].text, expected[i]) << "chunk " << i;
    ASSERT_EQ(replay[i].messageId, "long");
    ASSERT_TRUE(fs::is_regular_file(replay[i].url)) << replay[i].url;
  }
}

// ---------------------------------------------------------------- the session

struct Collected {
  std::mutex lock;
  std::vector<AudioChunk> chunks;
  std::atomic<int> offMainSynths{0};
  std::atomic<int> onMainSinks{0};
};

std::unique_ptr<NativeNarrationSession> sessionOver(const std::string& transcript, Collected& got, bool dispatch,
                                                    const bool* muted = nullptr) {
  NativeNarration::SessionParts parts;
  parts.readPool = transcripts::SessionTailer::makeReadPool();
  parts.sessionId = "session-under-test";
  parts.reader = std::make_shared<transcripts::ClaudeCodeReader>();
  parts.startOffset = transcripts::TailOffset::byte(0);
  parts.pathProvider = [transcript] { return transcript; };
  parts.synth = [&got](const std::string& text, const std::string&, const std::string& mid,
                       const NarrationPump::PieceCallback& onPiece) {
    if (!platform::isMainThread()) ++got.offMainSynths;
    onPiece(text + " #0", "/nonexistent/" + mid + "-0.wav");
    onPiece(text + " #1", "/nonexistent/" + mid + "-1.wav");
  };
  parts.recordLive = [](const AudioChunk&) {};
  parts.enqueue = [&got](const AudioChunk& chunk) {
    if (platform::isMainThread()) ++got.onMainSinks;
    std::lock_guard<std::mutex> hold(got.lock);
    got.chunks.push_back(chunk);
  };
  parts.settings = [muted] { return NarrationPump::Switches{muted && *muted, false}; };
  parts.dispatchToMain = dispatch;
  return NativeNarration::makeSession(std::move(parts));
}

std::size_t countOf(Collected& got) {
  std::lock_guard<std::mutex> hold(got.lock);
  return got.chunks.size();
}

// While a message is spoken it is held once, as the text the synthesis was
// handed: neither the tailer, nor the task that carried the message to the
// narration queue, nor the pump keeps a copy of its own meanwhile.
TEST(NativeNarration, AMessageBeingSpokenIsHeldOnce) {
  const std::string transcript = platform::tempDir() + "narr-held-once.jsonl";
  writeFile(transcript, "");
  // Shared with the synthesis, which may still be leaving the semaphore as
  // the test ends.
  struct Gate {
    std::atomic<bool> inSynth{false};
    std::atomic<std::size_t> handed{0};
    std::binary_semaphore release{0};
  };
  const auto gate = std::make_shared<Gate>();
  NativeNarration::SessionParts parts;
  parts.readPool = transcripts::SessionTailer::makeReadPool();
  parts.sessionId = "held-once";
  parts.reader = std::make_shared<transcripts::ClaudeCodeReader>();
  parts.startOffset = transcripts::TailOffset::byte(0);
  parts.pathProvider = [transcript] { return transcript; };
  parts.synth = [gate](std::string text, const std::string&, const std::string&, const NarrationPump::PieceCallback&) {
    gate->handed = text.size();
    gate->inSynth = true;
    gate->release.acquire();
  };
  parts.settings = [] { return NarrationPump::Switches{}; };
  auto session = NativeNarration::makeSession(std::move(parts));
  session->start();

  std::string sentences;
  while (sentences.size() < (8u << 20)) sentences += "The parser reads each line once. ";
  const double megabytes = static_cast<double>(sentences.size()) / (1024 * 1024);
  std::ofstream(transcript, std::ios::app) << test_support::claudeLine("long", sentences);
  const double before = test_support::liveHeapMegabytes();
  const bool reached = platform::runMainLoopFor(60, [&] { return gate->inSynth.load(); });
  const double during = test_support::liveHeapMegabytes();
  gate->release.release();
  ASSERT_TRUE(reached);
  EXPECT_EQ(gate->handed + 1, sentences.size()) << "the cleaned text, trimmed of its last space";
  EXPECT_GT(during - before, megabytes - 1) << "the one copy the synthesis holds";
  EXPECT_LT(during - before, megabytes * 1.5) << "a second copy is held while the message is spoken";
  session->stop();
}

TEST(NativeNarration, SynthesisRunsOnTheNarrationQueueAndPiecesComeBackToTheMainQueueInOrder) {
  const std::string transcript = platform::tempDir() + "narr-session.jsonl";
  writeFile(transcript, "");
  Collected got;
  auto session = sessionOver(transcript, got, true);
  EXPECT_EQ(session->queueLabel(), "murla.narration.session-");
  session->start();
  std::ofstream(transcript, std::ios::app)
      << R"({"type":"assistant","uuid":"u-1","message":{"content":[{"type":"text","text":"A message long enough to speak."}]}})"
      << "\n";
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return countOf(got) == 2; }));
  EXPECT_EQ(got.offMainSynths, 1) << "synthesis ran on the main queue";
  EXPECT_EQ(got.onMainSinks, 2) << "pieces were handed on off the main queue";
  EXPECT_EQ(got.chunks[0].text, "A message long enough to speak. #0");
  EXPECT_EQ(got.chunks[1].text, "A message long enough to speak. #1");
  EXPECT_EQ(got.chunks[0].messageId, "u-1");

  // Dropping the session right after handing it a message still finishes it.
  session->prime("primed", "Primed just before the session was dropped.");
  session.reset();
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return countOf(got) == 4; }));
  EXPECT_EQ(got.chunks[3].messageId, "primed");
}

// The file work on a chunk for the history (beforeRecord) runs on the
// narration queue, each chunk's before the main queue records it.
TEST(NativeNarration, EachChunksFileWorkRunsOffTheMainQueueBeforeItIsRecorded) {
  const std::string transcript = platform::tempDir() + "narr-before-record.jsonl";
  writeFile(transcript, "");
  struct Seen {
    std::mutex lock;
    std::vector<std::string> steps;
    std::atomic<int> offMainBefore{0};
    std::atomic<int> onMainRecords{0};
    void add(const std::string& step) {
      std::lock_guard<std::mutex> hold(lock);
      steps.push_back(step);
    }
    std::vector<std::string> all() {
      std::lock_guard<std::mutex> hold(lock);
      return steps;
    }
  };
  const auto seen = std::make_shared<Seen>();
  NativeNarration::SessionParts parts;
  parts.readPool = transcripts::SessionTailer::makeReadPool();
  parts.sessionId = "before-record";
  parts.reader = std::make_shared<transcripts::ClaudeCodeReader>();
  parts.startOffset = transcripts::TailOffset::byte(0);
  parts.pathProvider = [transcript] { return transcript; };
  parts.synth = [](const std::string&, const std::string&, const std::string& mid,
                   const NarrationPump::PieceCallback& onPiece) {
    onPiece("one", "/nonexistent/" + mid + "-0.wav");
    onPiece("two", "/nonexistent/" + mid + "-1.wav");
  };
  parts.beforeRecord = [seen](const AudioChunk& chunk) {
    if (!platform::isMainThread()) ++seen->offMainBefore;
    seen->add("before " + chunk.text);
  };
  parts.recordLive = [seen](const AudioChunk& chunk) {
    if (platform::isMainThread()) ++seen->onMainRecords;
    seen->add("record " + chunk.text);
  };
  parts.enqueue = [](const AudioChunk&) {};
  parts.settings = [] { return NarrationPump::Switches{}; };
  auto session = NativeNarration::makeSession(std::move(parts));
  session->start();
  std::ofstream(transcript, std::ios::app) << test_support::claudeLine("u-1", "A message long enough to speak.");
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return seen->all().size() == 4; }));
  const auto steps = seen->all();
  EXPECT_EQ(seen->offMainBefore, 2);
  EXPECT_EQ(seen->onMainRecords, 2);
  for (const std::string text : {"one", "two"}) {
    const auto before = std::find(steps.begin(), steps.end(), "before " + text);
    const auto record = std::find(steps.begin(), steps.end(), "record " + text);
    ASSERT_NE(before, steps.end()) << text;
    ASSERT_NE(record, steps.end()) << text;
    EXPECT_LT(before, record) << text;
  }
  EXPECT_LT(std::find(steps.begin(), steps.end(), "record one"), std::find(steps.begin(), steps.end(), "record two"));
  session->stop();
}

// A stop that lands after a chunk's file work was done (beforeRecord) but
// before the main queue records it: the record is dropped and the file work
// is handed back to be undone, never left behind.
TEST(NativeNarration, AChunkWhoseRecordAStopDropsHasItsFileWorkHandedBack) {
  const std::string transcript = platform::tempDir() + "narr-record-dropped.jsonl";
  writeFile(transcript, "");
  std::mutex lock;
  std::vector<std::string> steps;
  auto add = [&](const std::string& step) {
    std::lock_guard<std::mutex> hold(lock);
    steps.push_back(step);
  };
  auto all = [&] {
    std::lock_guard<std::mutex> hold(lock);
    return steps;
  };
  NativeNarrationSession* session = nullptr;
  NativeNarration::SessionParts parts;
  parts.readPool = transcripts::SessionTailer::makeReadPool();
  parts.sessionId = "record-dropped";
  parts.reader = std::make_shared<transcripts::ClaudeCodeReader>();
  parts.startOffset = transcripts::TailOffset::byte(0);
  parts.pathProvider = [transcript] { return transcript; };
  parts.synth = [](const std::string&, const std::string&, const std::string& mid,
                   const NarrationPump::PieceCallback& onPiece) { onPiece("one", "/nonexistent/" + mid + "-0.wav"); };
  parts.beforeRecord = [&](const AudioChunk& chunk) {
    add("before " + chunk.text);
    platform::runOnMainAndWait([&] { session->cutShort(); });
  };
  parts.recordLive = [&](const AudioChunk& chunk) { add("record " + chunk.text); };
  parts.recordDropped = [&](const AudioChunk& chunk) {
    add(std::string(platform::isMainThread() ? "main: " : "elsewhere: ") + "dropped " + chunk.text);
  };
  parts.enqueue = [&](const AudioChunk& chunk) { add("queued " + chunk.text); };
  parts.settings = [] { return NarrationPump::Switches{}; };
  auto made = NativeNarration::makeSession(std::move(parts));
  session = made.get();
  made->start();
  std::ofstream(transcript, std::ios::app) << test_support::claudeLine("d-1", "A message long enough to speak.");
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return all().size() >= 2; }));
  platform::runMainLoopFor(0.2, [] { return false; });  // nothing else may follow
  EXPECT_EQ(all(), (std::vector<std::string>{"before one", "main: dropped one"}));
  made->stop();
  fs::remove(transcript);
}

TEST(NativeNarration, PrimingNarratesOnceAndAMutedPrimeStaysUnnarrated) {
  const std::string transcript = platform::tempDir() + "narr-prime.jsonl";
  writeFile(transcript, "");
  Collected got;
  bool muted = false;
  auto session = sessionOver(transcript, got, false, &muted);
  session->prime("m-1", "The newest message at attach.");
  EXPECT_EQ(countOf(got), 2u);
  session->prime("m-1", "The newest message at attach.");
  EXPECT_EQ(countOf(got), 2u) << "the same id was narrated twice";
  muted = true;
  session->prime("m-2", "Arrived while narration was muted.");
  muted = false;
  session->prime("m-2", "Arrived while narration was muted.");
  EXPECT_EQ(countOf(got), 2u) << "a message first seen muted was narrated later";
  session->prime("m-3", "short");
  EXPECT_EQ(countOf(got), 2u) << "under ten characters";
}

// ---------------------------------------------------------------- a stop

// A one-shot engine that writes each chunk it is asked for, and holds its
// second request until the test lets it go.
class GatedEngine : public test_support::ReadyKokoroEngine {
 public:
  void synthesize(const std::string& text, const speech::SpeechConfig&, const speech::SynthesisSink& sink,
                  speech::Chunking, const speech::ChunkCallback& onChunk) override {
    const std::string path = sink.filePath.value_or("");
    std::size_t n = 0;
    {
      std::lock_guard<std::mutex> hold(lock);
      texts.push_back(text);
      paths.push_back(path);
      n = texts.size();
    }
    if (n == 2) {
      holding = true;
      release.acquire();
    }
    writeFile(path, "RIFF");
    onChunk({path, text, 0});
  }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> hold(lock);
    return texts;
  }
  std::mutex lock;
  std::vector<std::string> texts, paths;
  std::atomic<bool> holding{false};
  std::binary_semaphore release{0};
};

// A stop in the middle of a reply, its second chunk being synthesised and a
// second reply read with it waiting: that chunk is made to no purpose and
// removed, nothing more of either reply is asked for or reaches the history
// or the player, and the point a later run resumes from moves past both. A
// reply read after the stop is spoken as usual.
TEST(NativeNarration, AStopEndsEveryReplyReadSoFarAndTheNextReplyIsSpoken) {
  const std::string transcript = platform::tempDir() + "narr-stop.jsonl";
  writeFile(transcript, "");
  auto engine = std::make_shared<GatedEngine>();
  auto cut = std::make_shared<NarrationCut>();
  std::vector<std::string> queued, recorded;
  std::optional<transcripts::ResumePoint> told;
  NativeNarration::SessionParts parts;
  parts.readPool = transcripts::SessionTailer::makeReadPool();
  parts.sessionId = "stop-test";
  parts.reader = std::make_shared<transcripts::ClaudeCodeReader>();
  parts.startOffset = transcripts::TailOffset::byte(0);
  parts.pathProvider = [transcript] { return transcript; };
  parts.synth = NativeNarration::makeKokoroSynth(
      engine, nullptr, [] { return speech::SpeechConfig(speech::VoiceID(speech::VoiceID::Namespace::kokoro, "af_heart")); },
      {nullptr, [cut] { return cut->currentCut(); }});
  parts.cut = cut;
  parts.recordLive = [&](const AudioChunk& chunk) { recorded.push_back(chunk.text); };
  parts.enqueue = [&](const AudioChunk& chunk) {
    queued.push_back(chunk.text);
    fs::remove(chunk.url);
  };
  parts.settings = [] { return NarrationPump::Switches{}; };
  parts.progressPersist = [&](const std::string&, const transcripts::ResumePoint& point) { told = point; };
  auto session = NativeNarration::makeSession(std::move(parts));
  session->start();

  // Both replies in one write: read in one pass, both handed on before the stop.
  std::ofstream(transcript, std::ios::app)
      << test_support::claudeLine("r-1", "Reply one, line one.\nReply one, line two.\nReply one, line three.")
      << test_support::claudeLine("r-2", "Reply two, line one.\nReply two, line two.");
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return engine->holding.load() && queued.size() == 1; }));
  session->cutShort();
  ASSERT_TRUE(told);
  EXPECT_TRUE(told->next.empty()) << "nothing read so far is still to speak";
  EXPECT_EQ(told->from, session->tailer().offset()) << "a restart reads on after both replies";
  engine->release.release();

  std::ofstream(transcript, std::ios::app) << test_support::claudeLine("r-3", "Reply three, after the stop.");
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return queued.size() == 2; }));
  EXPECT_EQ(engine->asked(), (std::vector<std::string>{"Reply one, line one.", "Reply one, line two.",
                                                       "Reply three, after the stop."}));
  EXPECT_EQ(queued, (std::vector<std::string>{"Reply one, line one.", "Reply three, after the stop."}));
  EXPECT_EQ(recorded, queued) << "the history keeps what plays";
  EXPECT_FALSE(fs::exists(engine->paths[1])) << "the chunk made after the stop is removed";
  ASSERT_TRUE(told);
  EXPECT_EQ(told->next, "r-3");
  session->stop();
  fs::remove(transcript);
}

// ---------------------------------------------------------------- across a restart

// An agent's transcript as the test writes it, for each kind of reading
// position: Claude Code lines (bytes), a Cline document (message index) and
// OpenCode message files (times).
struct AgentTranscript {
  const char* kind;
  transcripts::LiveTailReaderPtr reader;
  std::string path;
  std::function<void(const std::string& id, const std::string& text)> add;
};

std::vector<AgentTranscript> agentTranscripts(const std::string& dir) {
  fs::create_directories(dir);
  std::vector<AgentTranscript> agents;

  const std::string lines = dir + "/claude.jsonl";
  writeFile(lines, "");
  agents.push_back({"byte", std::make_shared<transcripts::ClaudeCodeReader>(), lines,
                    [lines](const std::string& id, const std::string& text) {
                      std::ofstream(lines, std::ios::app)
                          << Json{{"type", "assistant"},
                                  {"uuid", id},
                                  {"message", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}}
                                 .dump()
                          << "\n";
                    }});

  const std::string document = dir + "/session-2026-06-06T10-00-restart.json";
  auto messages = std::make_shared<Json>(
      Json::array({{{"id", "u-0"}, {"timestamp", "2026-06-06T10:00:00Z"}, {"type", "user"}, {"content", "Go."}}}));
  auto save = [document, messages] {
    std::ofstream(document, std::ios::trunc)
        << Json{{"sessionId", "restart"}, {"projectHash", "ab12"}, {"messages", *messages}}.dump();
  };
  save();
  agents.push_back({"messageIndex", std::make_shared<transcripts::GeminiReader>(), document,
                    [messages, save](const std::string& id, const std::string& text) {
                      messages->push_back(
                          {{"id", id}, {"timestamp", "2026-06-06T10:00:01Z"}, {"type", "gemini"}, {"content", text}});
                      save();
                    }});

  const std::string folder = dir + "/opencode";
  fs::create_directories(folder);
  auto at = std::make_shared<std::int64_t>(1'780'000'000'000);
  agents.push_back({"unixMs", std::make_shared<transcripts::OpenCodeReader>(), folder,
                    [folder, at](const std::string& id, const std::string& text) {
                      *at += 10;  // message files are told apart by their times
                      selftest::writeMsg({{"id", id}, {"role", "assistant"}, {"content", text}}, id + ".json", *at,
                                         folder);
                    }});
  return agents;
}

// One run of a session: every line of a message is a piece, and what the
// pump asks for, what it queues and where a later run would resume are
// recorded.
struct ServiceRun {
  std::vector<std::string> asked;
  std::vector<AudioChunk> queued;
  std::optional<transcripts::ResumePoint> told;
  std::unique_ptr<NativeNarrationSession> session;

  // Without `waitForCursor` it returns while the tailer may still choose
  // its start cursor.
  ServiceRun(const AgentTranscript& agent, std::optional<transcripts::ResumePoint> resume,
             bool waitForCursor = true) {
    NativeNarration::SessionParts parts;
    parts.readPool = transcripts::SessionTailer::makeReadPool();
    parts.sessionId = "s-restart";
    parts.reader = agent.reader;
    parts.resume = std::move(resume);
    parts.pathProvider = [path = agent.path] { return path; };
    parts.synth = [this](const std::string& text, const std::string&, const std::string& mid,
                         const NarrationPump::PieceCallback& onPiece) {
      asked.push_back(text);
      std::size_t n = 0;
      for (const auto& line : NarrationChunker::split(text)) onPiece(line, "/nonexistent/" + mid + "-" + std::to_string(n++));
    };
    parts.recordLive = [](const AudioChunk&) {};
    parts.enqueue = [this](const AudioChunk& chunk) { queued.push_back(chunk); };
    parts.settings = [] { return NarrationPump::Switches{}; };
    parts.progressPersist = [this](const std::string& sid, const transcripts::ResumePoint& point) {
      EXPECT_EQ(sid, "s-restart");
      told = point;
    };
    parts.dispatchToMain = false;
    session = NativeNarration::makeSession(std::move(parts));
    session->start();
    // The cursor is chosen off the main queue; what the test writes next
    // (a document rewritten whole) comes after it.
    if (waitForCursor) placed = platform::runMainLoopFor(60, [this] { return session->tailer().isPlaced(); });
  }
  bool placed = false;
  std::vector<std::string> queuedTexts() const {
    std::vector<std::string> texts;
    for (const auto& c : queued) texts.push_back(c.text);
    return texts;
  }
  // The player is done with the first `n` chunks queued so far.
  void hear(std::size_t n) {
    for (std::size_t i = 0; i < n && i < queued.size(); ++i) session->chunkLeftQueue(queued[i].url);
  }
};

// A Claude Code reader that holds the choice of the start cursor until the
// test lets it go.
class HeldStartReader : public transcripts::LiveTailReader {
 public:
  std::string_view id() const override { return inner_.id(); }
  const transcripts::HarnessParser& parser() const override { return inner_.parser(); }
  transcripts::TailRead readSince(const std::string& path, const transcripts::TailOffset& offset) const override {
    return inner_.readSince(path, offset);
  }
  transcripts::TailOffset initialOffset(const std::string& path) const override {
    held = true;
    EXPECT_EQ(released_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return inner_.initialOffset(path);
  }
  void release() { releasing_.set_value(); }
  mutable std::atomic<bool> held{false};

 private:
  transcripts::ClaudeCodeReader inner_;
  std::promise<void> releasing_;
  std::shared_future<void> released_ = releasing_.get_future().share();
};

// Until the tailer's start cursor is chosen (off the main queue) the session
// has no point to tell: a stop meanwhile tells none, and the first point told
// stands on the cursor chosen.
TEST(NativeNarration, NoPointIsToldBeforeTheStartCursorIsChosen) {
  AgentTranscript agent = agentTranscripts(platform::tempDir() + "narr-held-start").front();
  ASSERT_STREQ(agent.kind, "byte");
  auto reader = std::make_shared<HeldStartReader>();
  agent.reader = reader;
  agent.add("old", "Written before the attach.");
  const auto placed = transcripts::TailOffset::byte(static_cast<std::int64_t>(fs::file_size(agent.path)));

  ServiceRun run(agent, std::nullopt, false);
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return reader->held.load(); }));
  run.session->cutShort();
  EXPECT_FALSE(run.told) << "told " << run.told->from.description() << " before the cursor was chosen";
  reader->release();
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return run.session->tailer().isPlaced(); }));

  agent.add("a", "A reply after the attach.");
  run.session->tailer().tickNow();
  EXPECT_EQ(run.asked, std::vector<std::string>{"A reply after the attach."});
  ASSERT_TRUE(run.told);
  EXPECT_EQ(run.told->from, placed);
  EXPECT_EQ(run.told->next, "a");
  run.session->stop();
}

TEST(NativeNarration, ARestartSpeaksWhatWasReadButNotHeardOnceAndOfWhatCameMeanwhileTheNewest) {
  for (const AgentTranscript& agent : agentTranscripts(platform::tempDir() + "narr-restart")) {
    SCOPED_TRACE(agent.kind);
    agent.add("old", "Spoken long before this test began.");
    std::optional<transcripts::ResumePoint> stored;
    {
      ServiceRun first(agent, std::nullopt);
      ASSERT_TRUE(first.placed);
      EXPECT_EQ(first.session->tailer().offset().description().rfind(agent.kind, 0), 0u)
          << first.session->tailer().offset().description();
      agent.add("a", "First line of A.\nSecond line of A.\nThird line of A.");
      agent.add("b", "First line of B.\nSecond line of B.");
      first.session->tailer().tickNow();
      EXPECT_EQ(first.asked, (std::vector<std::string>{"First line of A.\nSecond line of A.\nThird line of A.",
                                                       "First line of B.\nSecond line of B."}));
      ASSERT_EQ(first.queuedTexts().size(), 5u) << "made ahead of the player";
      first.hear(2);  // then the service stops, A's third line not played
      ASSERT_TRUE(first.told);
      EXPECT_EQ(first.told->spoken, "00");
      EXPECT_EQ(first.told->nextChunks, 2);
      EXPECT_EQ(first.told->from.kind(), first.session->tailer().offset().kind());
      // As the state file keeps it.
      stored = transcripts::ResumePoint::fromJson(*json::parse(*json::compact(first.told->toJson())));
      ASSERT_TRUE(stored);
    }
    agent.add("c", "Written while the service was down.");
    agent.add("d", "Also written while it was down, the newest.");

    ServiceRun second(agent, stored);
    ASSERT_TRUE(second.placed);
    second.session->tailer().tickNow();
    EXPECT_EQ(second.asked, (std::vector<std::string>{"Third line of A.", "First line of B.\nSecond line of B.",
                                                      "Also written while it was down, the newest."}));
    EXPECT_EQ(second.queuedTexts(),
              (std::vector<std::string>{"Third line of A.", "First line of B.", "Second line of B.",
                                        "Also written while it was down, the newest."}));
    second.hear(2);
    ASSERT_TRUE(second.told);
    EXPECT_EQ(second.told->spoken, "1010") << "A heard, B pending, C passed over, D pending";
    EXPECT_EQ(second.told->nextChunks, 1);
    second.hear(4);
    EXPECT_TRUE(second.told->next.empty());
    EXPECT_EQ(second.told->from, second.session->tailer().offset()) << "nothing pending: the read position";

    // A later message is read and spoken as usual.
    agent.add("e", "A live message after the restart.");
    second.session->tailer().tickNow();
    EXPECT_EQ(second.asked.size(), 4u);
    EXPECT_EQ(second.asked.back(), "A live message after the restart.");
  }
}

// A stop ends what was read so far for good: the restart after it speaks
// none of it, and reads on from where the stop left the transcript.
TEST(NativeNarration, WhatAStopEndedIsNotSpokenAfterARestart) {
  for (const AgentTranscript& agent : agentTranscripts(platform::tempDir() + "narr-stop-restart")) {
    SCOPED_TRACE(agent.kind);
    std::optional<transcripts::ResumePoint> stored;
    {
      ServiceRun first(agent, std::nullopt);
      ASSERT_TRUE(first.placed);
      agent.add("a", "First line of A.\nSecond line of A.\nThird line of A.");
      agent.add("b", "First line of B.\nSecond line of B.");
      first.session->tailer().tickNow();
      ASSERT_EQ(first.queuedTexts().size(), 5u);
      first.hear(1);
      ASSERT_TRUE(first.told);
      EXPECT_EQ(first.told->nextChunks, 1);
      first.session->cutShort();
      first.hear(5);  // the clear drops the chunks queued
      EXPECT_TRUE(first.told->next.empty());
      EXPECT_EQ(first.told->spoken, "");
      stored = transcripts::ResumePoint::fromJson(*json::parse(*json::compact(first.told->toJson())));
      ASSERT_TRUE(stored);
    }
    ServiceRun second(agent, stored);
    ASSERT_TRUE(second.placed);
    second.session->tailer().tickNow();
    EXPECT_EQ(second.asked, std::vector<std::string>{});
    agent.add("c", "A reply after the restart.");
    second.session->tailer().tickNow();
    EXPECT_EQ(second.asked, std::vector<std::string>{"A reply after the restart."});
  }
}

// A Claude Code transcript at `path`, empty to begin with.
AgentTranscript claudeTranscript(const std::string& path) {
  writeFile(path, "");
  return {"byte", std::make_shared<transcripts::ClaudeCodeReader>(), path,
          [path](const std::string& id, const std::string& text) {
            std::ofstream(path, std::ios::app) << test_support::claudeLine(id, text);
          }};
}

// A Claude Code transcript of its own for case `n` of a table, in `dir`.
AgentTranscript caseTranscript(const std::string& dir, int n) {
  fs::create_directories(dir);
  return claudeTranscript(dir + "/t" + std::to_string(n) + ".jsonl");
}

// A first run that hears two answers to their end, "a" and then "b"
// ("Second heard answer."): where it would resume, as the state file keeps it.
// With `heard` 1, "b" is read and still waits to be played when the run ends.
std::optional<transcripts::ResumePoint> heardTwoAnswers(const AgentTranscript& agent, std::size_t heard = 2) {
  ServiceRun first(agent, std::nullopt);
  if (!first.placed) ADD_FAILURE() << "the cursor was not chosen";
  agent.add("a", "A long first answer that the listener heard to its end, every word of it.");
  agent.add("b", "Second heard answer.");
  first.session->tailer().tickNow();
  first.hear(heard);
  if (!first.told) return std::nullopt;
  return transcripts::ResumePoint::fromJson(*json::parse(*json::compact(first.told->toJson())));
}

// A transcript cut below the point a run stopped at, or replaced by a
// shorter one, while nothing read it: the next run reads it as a replaced
// file, from its start, and speaks its newest answer once. (Reading on from
// its end, as before, lost what was written into it meanwhile.)
TEST(NativeNarration, ATranscriptShorterThanItsPointAfterARestartIsReadAsAReplacedFile) {
  const std::string dir = platform::tempDir() + "narr-shorter";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  };
  const Case cases[] = {
      {"cut in the middle of a line, then an answer appended",
       [](const std::string& path) {
         fs::resize_file(path, fs::file_size(path) - test_support::claudeLine("b", "Second heard answer.").size() - 40);
         std::ofstream(path, std::ios::app) << "\n" << test_support::claudeLine("new", "The answer written after the cut.");
       }},
      {"replaced by a shorter file of two answers",
       [](const std::string& path) {
         writeFile(path + ".tmp", test_support::claudeLine("x", "An older answer of the new file.") +
                                      test_support::claudeLine("new", "The answer written after the cut."));
         fs::rename(path + ".tmp", path);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AgentTranscript agent = caseTranscript(dir, n++);
    const std::string& path = agent.path;
    const std::optional<transcripts::ResumePoint> stored = heardTwoAnswers(agent);
    ASSERT_TRUE(stored);
    c.change(path);
    ASSERT_LT(static_cast<std::int64_t>(fs::file_size(path)), stored->from.intValue());

    ServiceRun second(agent, stored);
    ASSERT_TRUE(second.placed);
    second.session->tailer().tickNow();
    EXPECT_EQ(second.asked, std::vector<std::string>{"The answer written after the cut."});
    second.hear(1);
    ASSERT_TRUE(second.told);
    EXPECT_TRUE(second.told->next.empty());
    EXPECT_EQ(second.told->from, transcripts::TailOffset::byte(static_cast<std::int64_t>(fs::file_size(path))));
    agent.add("later", "A later answer is spoken as usual.");
    second.session->tailer().tickNow();
    EXPECT_EQ(second.asked.back(), "A later answer is spoken as usual.");
  }
  fs::remove_all(dir);
}

// A point that still waits on an answer, in a transcript rewritten from its
// front while nothing read (the heard records before the point dropped).
// Read from its start, the new file holds that answer at the place the
// point's letters give it: the letters must not be laid over the new file,
// or the pending answer would resume halfway and be taken for the old one.
TEST(NativeNarration, APendingPointIsNotLaidOverATranscriptRewrittenFromItsFront) {
  const std::string dir = platform::tempDir() + "narr-front";
  fs::create_directories(dir);
  const AgentTranscript agent = claudeTranscript(dir + "/t.jsonl");
  const std::string aLine = test_support::claudeLine("a", "First line of A.\nSecond line of A.");
  const std::string bLine = test_support::claudeLine("b", "First line of B.\nSecond line of B.");
  agent.add("old", "An answer from before the first run, heard long ago.");
  std::optional<transcripts::ResumePoint> stored;
  {
    ServiceRun first(agent, std::nullopt);
    ASSERT_TRUE(first.placed);
    agent.add("a", "First line of A.\nSecond line of A.");
    agent.add("b", "First line of B.\nSecond line of B.");
    first.session->tailer().tickNow();
    ASSERT_EQ(first.queuedTexts().size(), 4u);
    first.hear(3);  // A to its end, B's first line
    ASSERT_TRUE(first.told);
    ASSERT_EQ(first.told->spoken, "10");
    ASSERT_EQ(first.told->next, "b");
    ASSERT_EQ(first.told->nextChunks, 1);
    stored = transcripts::ResumePoint::fromJson(*json::parse(*json::compact(first.told->toJson())));
    ASSERT_TRUE(stored);
  }
  ASSERT_GT(stored->from.intValue(), 0);
  writeFile(agent.path + ".tmp", aLine + bLine + test_support::claudeLine("new", "The newest answer."));
  fs::rename(agent.path + ".tmp", agent.path);

  ServiceRun second(agent, stored);
  ASSERT_TRUE(second.placed);
  second.session->tailer().tickNow();
  EXPECT_EQ(second.asked, std::vector<std::string>{"The newest answer."});
  second.hear(1);
  ASSERT_TRUE(second.told);
  EXPECT_TRUE(second.told->next.empty());
  EXPECT_EQ(second.told->from, transcripts::TailOffset::byte(static_cast<std::int64_t>(fs::file_size(agent.path))));
  fs::remove_all(dir);
}

// The same, with the file not shorter: the last answer removed (at a line
// boundary, or cut in the middle of its line) and a longer one written past
// the point while nothing read. The size alone cannot tell; the record that
// ends at the point can. The stored point keeps its mark through the state
// file's form, and the new answer is spoken once.
TEST(NativeNarration, ATranscriptRewrittenPastItsPointAfterARestartIsReadAsAReplacedFile) {
  const std::string dir = platform::tempDir() + "narr-rewritten";
  const std::string heardLast = test_support::claudeLine("b", "Second heard answer.");
  const std::string longer =
      test_support::claudeLine("new", "The answer written in place of the last one, a good deal longer than it was.");
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  };
  const Case cases[] = {
      {"last answer removed at a line boundary, a longer one appended",
       [&](const std::string& path) {
         fs::resize_file(path, fs::file_size(path) - heardLast.size());
         std::ofstream(path, std::ios::app) << longer;
       }},
      {"cut in the middle of the last line, an answer appended past the point",
       [&](const std::string& path) {
         fs::resize_file(path, fs::file_size(path) - heardLast.size() / 2);
         std::ofstream(path, std::ios::app) << "\n" << longer;
       }},
  };
  const auto sink = Log::shared()->fileSink();
  ASSERT_TRUE(sink);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AgentTranscript agent = caseTranscript(dir, n++);
    const std::string& path = agent.path;
    const std::optional<transcripts::ResumePoint> stored = heardTwoAnswers(agent);
    ASSERT_TRUE(stored);
    c.change(path);
    ASSERT_GT(static_cast<std::int64_t>(fs::file_size(path)), stored->from.intValue());

    sink->flush();
    const std::size_t logged = test_support::readFile(sink->filePath()).size();
    ServiceRun second(agent, stored);
    ASSERT_TRUE(second.placed);
    sink->flush();
    const std::string said = test_support::readFile(sink->filePath()).substr(logged);
    EXPECT_NE(said.find("transcript rewritten where reading stopped; read as a replaced file"), std::string::npos)
        << said;
    second.session->tailer().tickNow();
    EXPECT_EQ(second.asked, std::vector<std::string>{
                                "The answer written in place of the last one, a good deal longer than it was."});
    second.hear(1);
    ASSERT_TRUE(second.told);
    EXPECT_TRUE(second.told->next.empty());
    EXPECT_EQ(second.told->from, transcripts::TailOffset::byte(static_cast<std::int64_t>(fs::file_size(path))));
    agent.add("later", "A later answer is spoken as usual.");
    second.session->tailer().tickNow();
    EXPECT_EQ(second.asked.back(), "A later answer is spoken as usual.");
    EXPECT_EQ(second.asked.size(), 2u);
  }
  fs::remove_all(dir);
}

// A transcript saved while the service was stopped with an earlier line
// rewritten (so it no longer holds what was read, and is taken as an attach
// takes one): its newest answer is spoken only when it was not heard. The
// point names the answer heard last through the state file's form, and
// keeps naming it through a restart that heard nothing.
TEST(NativeNarration, ATranscriptRewrittenWhileStoppedSpeaksItsNewestAnswerOnlyIfNotHeard) {
  const std::string dir = platform::tempDir() + "narr-rewritten-stopped";
  // The first line, before where any run stopped, saved again with `more`
  // in it, and `appended` after the last.
  const std::string old = "An answer from before the first run";
  const auto rewriteFirst = [&old](const std::string& path, const std::string& more, const std::string& appended) {
    std::string bytes = test_support::readFile(path);
    const std::size_t at = bytes.find(old);
    ASSERT_NE(at, std::string::npos);
    bytes.insert(at + old.size(), more);
    writeFile(path + ".tmp", bytes + appended);
    fs::rename(path + ".tmp", path);
  };
  struct Case {
    const char* name;
    std::size_t heardFirstRun;
    std::string appended;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"both answers heard, nothing new", 2, "", {}},
      {"both answers heard, a new answer", 2, test_support::claudeLine("new", "The answer written while stopped."),
       {"The answer written while stopped."}},
      {"the newest answer read but not heard, nothing new", 1, "", {"Second heard answer."}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AgentTranscript agent = caseTranscript(dir, n++);
    const std::string& path = agent.path;
    agent.add("old", old + ".");
    std::optional<transcripts::ResumePoint> stored = heardTwoAnswers(agent, c.heardFirstRun);
    ASSERT_TRUE(stored);
    rewriteFirst(path, ", said once more", c.appended);

    {
      ServiceRun second(agent, stored);
      ASSERT_TRUE(second.placed);
      EXPECT_TRUE(second.session->tailer().startFoundRewritten());
      second.session->tailer().tickNow();
      EXPECT_EQ(second.asked, c.asked);
      second.hear(second.queued.size());
      ASSERT_TRUE(second.told);
      stored = transcripts::ResumePoint::fromJson(*json::parse(*json::compact(second.told->toJson())));
      ASSERT_TRUE(stored);
    }
    // Rewritten again while stopped, nothing new: whatever the runs heard
    // last stays unspoken.
    rewriteFirst(path, ", and again", "");
    ServiceRun third(agent, stored);
    ASSERT_TRUE(third.placed);
    EXPECT_TRUE(third.session->tailer().startFoundRewritten());
    third.session->tailer().tickNow();
    EXPECT_EQ(third.asked, std::vector<std::string>{});
    agent.add("later", "A later answer is spoken as usual.");
    third.session->tailer().tickNow();
    EXPECT_EQ(third.asked, std::vector<std::string>{"A later answer is spoken as usual."});
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace murla
