// The speech engines over small shell fixtures: the value types and the
// registry, the voice catalog, the engine table and holder, and what the two
// one-shot engines do with a child that succeeds, fails, hangs, is
// cancelled, or leaves an old WAV behind.
#include "narration/text/lexicon.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "speech/engines.h"
#include "speech/gemini_engine.h"
#include "speech/kokoro_process_engine.h"
#include "speech/engine_holder.h"
#include "speech/kokoro_worker_engine.h"
#include "speech/one_shot_run.h"
#include "speech/voice_catalog.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace murla::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::readFile;
using test_support::writeFile;

const VoiceID kHeart(VoiceID::Namespace::kokoro, "af_heart");
const VoiceID kKore(VoiceID::Namespace::gemini, "Kore");

// Looks at the entry itself and does not follow a symbolic link, so a dangling link still counts
// as existing.
bool exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

// Lists what a run may have left in the temp folder; the tests expect it to be empty after success
// and after failure. rfind(prefix, 0) == 0 means "starts with". The whole folder is scanned, so an
// entry with this prefix from elsewhere is listed too.
std::vector<std::string> runFolders(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(platform::tempDir()))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
  return out;
}

// A fixture folder with a "uv" that runs the given script with /bin/sh, so
// each test writes the script's behaviour as a few shell lines.
class Fixture {
 public:
  // The counter gives the fixtures of one process separate folders. The name is appended straight
  // to tempDir(), which therefore has to end in a slash.
  Fixture() : dir_(platform::tempDir() + "speech-test-" + std::to_string(counter_++)) {
    fs::create_directories(dir_);
    uv_ = dir_ + "/uv";
    // "shift 2" drops the two arguments in front of the script path, so the script sees the text
    // file as $1 and the WAV path as $2. exec keeps the process id, so a signal or exit status of
    // the script is that of the child the engine started.
    writeFile(uv_, "#!/bin/sh\nshift 2\nexec /bin/sh \"$@\"\n");
    fs::permissions(uv_, fs::perms::owner_all);
  }
  ~Fixture() { fs::remove_all(dir_); }

  // The file gets no execute permission: the scripts are handed to /bin/sh as an argument. The
  // test of a runner that can't start relies on this.
  std::string script(const std::string& name, const std::string& body) const {
    const std::string path = dir_ + "/" + name;
    writeFile(path, body);
    return path;
  }
  // The script always has the same name, so a second call on one fixture replaces the first
  // script. The resolver holds its own copy of the path and doesn't refer back to the fixture.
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
std::optional<SynthError> failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const SynthError& e) {
    // Only SynthError is turned into a value. Another exception type passes through and fails the
    // test, so it can't be mistaken for an expected failure.
    return e;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- values

TEST(SpeechValues, NamespacesDescriptionsAndDefaults) {
  EXPECT_EQ(VoiceID::namespaceFromRaw("kokoro"), VoiceID::Namespace::kokoro);
  EXPECT_EQ(VoiceID::namespaceFromRaw("gemini"), VoiceID::Namespace::gemini);
  for (const char* raw : {"Kokoro", "GEMINI", " system", ""}) EXPECT_FALSE(VoiceID::namespaceFromRaw(raw)) << raw;

  EXPECT_STREQ(SynthError::noEngine(VoiceID::Namespace::system).what(), "No speech engine for voice namespace system.");
  // Three spaces follow the colon, one from the prefix and two from the payload, because the
  // payload isn't trimmed.
  EXPECT_STREQ(SynthError::synthesisFailed("  exit 1: x ").what(), "Synthesis failed:   exit 1: x ");
  EXPECT_STREQ(SynthError::unavailable("").what(), "Speech engine unavailable: ");
  EXPECT_NE(SynthError::unavailable("a"), SynthError::synthesisFailed("a"));

  SpeechConfig config(kHeart);
  EXPECT_EQ(config.speed, 1.0);
  EXPECT_EQ(config.volume, 100);
  SpeechConfig faster = config;
  faster.speed = 1.25;
  EXPECT_NE(faster, config);

  EXPECT_EQ(SynthesisSink::file("/a"), SynthesisSink::file("/a"));
  EXPECT_EQ(SynthesisSink::live(), SynthesisSink::live());
  EXPECT_NE(SynthesisSink::file("/a"), SynthesisSink::live());
  // Same id, different namespace: a hash of the id alone would give equal values here.
  EXPECT_NE(std::hash<VoiceID>{}(kHeart), std::hash<VoiceID>{}(VoiceID(VoiceID::Namespace::gemini, "af_heart")));
}

// An engine of a given family whose readiness is set and counted.
class FakeEngine : public SpeechEngine {
 public:
  FakeEngine(VoiceID::Namespace ns, bool ready) : descriptor_{"fake", ns, false}, ready_(ready) {}
  const EngineDescriptor& descriptor() const override { return descriptor_; }
  Readiness readiness() const override {
    // The registry test reads this count to see which engines were asked, not just which one was
    // returned.
    ++asked;
    return ready_ ? Readiness::ready() : Readiness::unavailable("fake");
  }
  void synthesize(const std::string&, const SpeechConfig&, const SynthesisSink&, Chunking,
                  const ChunkCallback&) override {}
  mutable int asked = 0;

 private:
  EngineDescriptor descriptor_;
  bool ready_;
};

TEST(SpeechValues, RegistryPicksTheFirstReadyEngineOfTheFamilyOnly) {
  auto kokoro = std::make_shared<FakeEngine>(VoiceID::Namespace::kokoro, true);
  auto geminiDown = std::make_shared<FakeEngine>(VoiceID::Namespace::gemini, false);
  auto geminiUp = std::make_shared<FakeEngine>(VoiceID::Namespace::gemini, true);
  auto geminiUp2 = std::make_shared<FakeEngine>(VoiceID::Namespace::gemini, true);

  EXPECT_EQ(EngineRegistry::resolve(VoiceID(VoiceID::Namespace::system, "x"), {kokoro, geminiUp}), nullptr);
  EXPECT_EQ(EngineRegistry::resolve(kKore, {kokoro, geminiDown}), nullptr);
  // The walk skips Kokoro by family and geminiDown by readiness, then stops at geminiUp. The
  // second ready engine is there to show that list order decides.
  EXPECT_EQ(EngineRegistry::resolve(kKore, {kokoro, geminiDown, geminiUp, geminiUp2}), geminiUp);
  EXPECT_EQ(kokoro->asked, 0) << "an engine of another family was asked";
  EXPECT_EQ(geminiUp2->asked, 0) << "the walk went past the first ready engine";

  FakeEngine plain(VoiceID::Namespace::kokoro, true);
  const auto start = std::chrono::steady_clock::now();
  plain.warmup();  // the interface's own: returns at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5ms);
}

TEST(SpeechValues, VoiceCatalog) {
  const auto& all = VoiceCatalog::all();
  ASSERT_EQ(all.size(), 19u);
  EXPECT_EQ(all.front().id, "af_heart");
  EXPECT_EQ(all.back().id, "bm_fable");
  std::vector<std::string_view> names;
  for (const auto& e : VoiceCatalog::onboarding()) {
    names.push_back(e.name);
    ASSERT_NE(VoiceCatalog::entry(e.id), nullptr);
    // Compares the whole entry, so the onboarding list can't drift from the catalog in a field
    // other than the id.
    EXPECT_EQ(*VoiceCatalog::entry(e.id), e);
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"Heart", "Emma", "Adam", "Bella"}));
  ASSERT_NE(VoiceCatalog::entry("bf_emma"), nullptr);
  EXPECT_EQ(VoiceCatalog::entry("bf_emma")->name, "Emma");
  for (const char* id : {"BF_EMMA", " bf_emma", "bf_emma ", ""}) EXPECT_EQ(VoiceCatalog::entry(id), nullptr) << id;
  // The stand-in voice reads accent and gender from the id: the descriptions agree.
  for (const auto& e : all) {
    const bool british = e.id[0] == 'b';
    const bool male = e.id[1] == 'm';
    EXPECT_NE(e.descriptor.find(british ? "British" : "American"), std::string_view::npos) << e.id;
    EXPECT_NE(e.descriptor.find(male ? "male" : "female"), std::string_view::npos) << e.id;
  }
}

// ---------------------------------------------------------------- table, holder

TEST(SpeechEngineTable, DescriptorsAndFreshEnginesComeFromTheTable) {
  ASSERT_EQ(engineTable().size(), 2u);
  KokoroProcessEngine kokoro;
  GeminiEngine gemini;
  EXPECT_EQ(kokoro.descriptor(), (EngineDescriptor{"kokoro", VoiceID::Namespace::kokoro, true, false}));
  EXPECT_EQ(gemini.descriptor(), (EngineDescriptor{"gemini", VoiceID::Namespace::gemini, false, false}));
  // Only the Kokoro row keeps a worker beside its one-shot runs; a new one
  // starts nothing.
  ASSERT_NE(engineKind(kKokoroEngineId).makeWorker, nullptr);
  const auto worker = std::dynamic_pointer_cast<KokoroWorkerEngine>(engineKind(kKokoroEngineId).makeWorker());
  ASSERT_NE(worker, nullptr);
  // No process id yet: making the worker object doesn't launch its process.
  EXPECT_EQ(worker->currentPid(), std::nullopt);
  EXPECT_EQ(engineKind(kGeminiEngineId).makeWorker, nullptr);

  const EngineHolder& shared = EngineHolder::shared();
  EXPECT_EQ(&shared, &EngineHolder::shared());
  ASSERT_NE(shared.held(kKokoroEngineId), nullptr);
  ASSERT_NE(shared.held(kGeminiEngineId), nullptr);
  // An id outside the table gives null here, so callers can test for it.
  EXPECT_EQ(shared.held("espeak"), nullptr);
  struct Case {
    VoiceID voice;
    bool gemini;
  };
  // The system voice has no engine of its own, and freshEngine() falls back to Kokoro for it.
  // EngineHolder::engine() differs: it returns null for that namespace.
  for (const Case& c : {Case{kHeart, false}, Case{kKore, true}, Case{VoiceID(VoiceID::Namespace::system, "x"), false}}) {
    SpeechEnginePtr a = EngineHolder::freshEngine(c.voice);
    SpeechEnginePtr b = EngineHolder::freshEngine(c.voice);
    // Both pointers are alive at once, so different addresses prove two separate objects. The next
    // two checks rule out that a shared engine was handed out.
    EXPECT_NE(a, b);
    EXPECT_NE(a, shared.held(kKokoroEngineId));
    EXPECT_NE(a, shared.held(kGeminiEngineId));
    EXPECT_EQ(std::dynamic_pointer_cast<GeminiEngine>(a) != nullptr, c.gemini) << c.voice.id;
    EXPECT_EQ(std::dynamic_pointer_cast<KokoroProcessEngine>(a) != nullptr, !c.gemini) << c.voice.id;
  }
}

TEST(SpeechEngineTable, HolderHandsOutItsOwnReadyEngine) {
  Fixture f;
  auto kokoro = f.kokoro("exit 0\n");
  const std::string js = f.script("tts.js", "");
  // A shell stands in for Node.js; readiness needs only a path here, since this test never runs a
  // child.
  auto node = [] { return std::optional<std::string>("/bin/sh"); };
  auto script = [js] { return std::optional(js); };
  auto gemini = std::make_shared<GeminiEngine>(node, script, [] { return std::optional<std::string>("k"); });
  // Given in another order: the holder still lists them in the table's.
  EngineHolder holder({gemini, kokoro});
  ASSERT_EQ(holder.engines().size(), 2u);
  EXPECT_EQ(holder.engines()[0], SpeechEnginePtr(kokoro));
  EXPECT_EQ(holder.engines()[1], SpeechEnginePtr(gemini));
  EXPECT_EQ(holder.engine(kHeart), SpeechEnginePtr(kokoro));
  // Two lookups give the same object, unlike freshEngine(), which builds one per call.
  EXPECT_EQ(holder.engine(kHeart), holder.engine(kHeart));
  EXPECT_EQ(holder.engine(kKore), SpeechEnginePtr(gemini));
  // The id is a Kokoro one, but the namespace alone picks the family.
  EXPECT_EQ(holder.engine(VoiceID(VoiceID::Namespace::system, "af_heart")), nullptr);

  // No key anywhere (no secret store in the test's environment either).
  ::unsetenv("GOOGLE_API_KEY");
  // With no key resolver passed, the engine looks for a key itself, so the variable has to be
  // unset first. Node and script are the ones that made the engine ready above, which leaves the
  // key as the only reason for null.
  EngineHolder keyless({kokoro, std::make_shared<GeminiEngine>(node, script)});
  EXPECT_EQ(keyless.engine(kKore), nullptr);
}

TEST(SpeechEngineTable, KokoroIsUnavailableWithoutAScript) {
  const std::string empty = platform::tempDir() + "no-resources";
  fs::create_directories(empty);
  // A copy in the home folder would be found and make the engine ready. The skip returns before
  // the resources folder is changed, so there is nothing to put back.
  if (exists(platform::osHomeDir() + "/.claude/tts/tts_kokoro.py")) GTEST_SKIP() << "this account has a copy";
  platform::_test_setResourcesDir(empty);
  KokoroProcessEngine engine;
  const Readiness r = engine.readiness();
  EXPECT_EQ(r, Readiness::unavailable("tts_kokoro.py not found in app bundle or ~/.claude/tts"));
  // The same missing script that readiness() reports as a value makes buildPlan() throw, with a
  // longer text that lists the places searched.
  auto error = failureOf([&] { engine.buildPlan("x", SpeechConfig(kHeart), "/tmp/x.wav", Chunking::combined); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), SynthError::Kind::unavailable);
  // Only the start is compared, up to the first folder searched; what follows depends on the
  // account.
  EXPECT_EQ(error->payload().rfind("tts_kokoro.py not found: Couldn't find tts_kokoro.py. Looked in:\n  " + empty, 0),
            0u)
      << error->payload();
  EXPECT_EQ(EngineHolder({std::make_shared<KokoroProcessEngine>()}).engine(kHeart), nullptr);
  platform::_test_setResourcesDir("");
}

// ---------------------------------------------------------------- Kokoro engine

TEST(KokoroProcessEngineRuns, SuccessWritesTheLexiconTextAndReportsOneChunk) {
  Fixture f;
  // Saved in the default directory, where the engine looks for it, and removed at the end so that
  // later tests don't get "k8s" replaced.
  Lexicon::save(Lexicon::defaultDirectory(), {{"k8s", "kubernetes"}});
  // Copying the text file to the WAV path lets the test read exactly what the child was given.
  auto engine = f.kokoro("cp \"$1\" \"$2\"\necho done\n");
  const std::string out = f.path("out.wav");
  std::vector<SynthChunk> chunks;
  engine->synthesize("deploy to k8s", SpeechConfig(kHeart), SynthesisSink::file(out), Chunking::combined,
                     [&](const SynthChunk& c) { chunks.push_back(c); });
  EXPECT_EQ(readFile(out), "deploy to kubernetes");
  ASSERT_EQ(chunks.size(), 1u);
  // The chunk carries the caller's text, "k8s" included, while the child got the replaced text.
  // Code that matches chunks to its own input depends on this.
  EXPECT_EQ(chunks[0], (SynthChunk{out, "deploy to k8s", 0}));
  EXPECT_TRUE(runFolders(KokoroProcessEngine::runFolderPrefix).empty());
  fs::remove(Lexicon::profilePath(Lexicon::defaultDirectory()));
}

// Two forms of detail: "exit N: line" when the output has a usable last line, else "exit code N".
// Exit status 0 is a failure as well when no regular file stands at the WAV path.
TEST(KokoroProcessEngineRuns, FailuresNameTheStatusAndTheLastLine) {
  struct Case {
    const char* script;
    const char* detail;
  };
  // In the first case the output ends in an empty line, which is skipped, so "last" is reported.
  // The octal bytes are the Unicode line separator, paragraph separator and next-line characters,
  // all treated as line ends, which leaves "b". A last line that isn't UTF-8 counts as no line,
  // and the "fine" before it isn't used instead. A child killed by a signal reports the signal
  // number, 9 for KILL.
  const Case cases[] = {
      {"echo first\necho last\necho\nexit 1\n", "exit 1: last"},
      {"exit 2\n", "exit code 2"},
      {"echo said something\nexit 0\n", "exit 0: said something"},  // no WAV
      {"exit 0\n", "exit code 0"},
      {"echo out; echo err >&2; exit 5\n", "exit 5: err"},  // one stream
      {"printf 'a\\342\\200\\250b\\342\\200\\251\\302\\205\\r\\n'; exit 3\n", "exit 3: b"},
      {"printf 'fine\\n\\377\\n'; exit 4\n", "exit code 4"},  // not UTF-8
      {"kill -KILL $$\n", "exit code 9"},
      {"mkdir \"$2\"; exit 0\n", "exit code 0"},  // a folder is no WAV
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that the directory one script makes at the WAV path can't
    // affect another case.
    Fixture f;
    auto engine = f.kokoro(c.script);
    int reported = 0;
    auto error = failureOf([&] {
      engine->synthesize("hello", SpeechConfig(kHeart), SynthesisSink::file(f.path("out.wav")), Chunking::combined,
                         [&](const SynthChunk&) { ++reported; });
    });
    ASSERT_TRUE(error) << c.script;
    EXPECT_EQ(*error, SynthError::synthesisFailed(c.detail)) << c.script << " gave " << error->payload();
    // The callback is for finished audio only; a failed run must not announce a chunk.
    EXPECT_EQ(reported, 0);
    EXPECT_TRUE(runFolders(KokoroProcessEngine::runFolderPrefix).empty()) << c.script;
  }
}

TEST(KokoroProcessEngineRuns, AnOldWavNeverCountsAsThisRunsOutput) {
  Fixture f;
  const std::string out = f.path("out.wav");
  writeFile(out, "RIFF from an earlier run");
  auto error = failureOf([&] {
    f.kokoro("exit 0\n")->synthesize("hello", SpeechConfig(kHeart), SynthesisSink::file(out), Chunking::combined, {});
  });
  ASSERT_TRUE(error);
  // The script exits with 0 and writes nothing, so the existence of the old file alone would have
  // looked like success.
  EXPECT_EQ(error->payload(), "exit code 0");

  // Written again so that the successful run also starts with an old file in its way, whatever the
  // failed run did to it.
  writeFile(out, "RIFF from an earlier run");
  f.kokoro("cp \"$1\" \"$2\"\n")->synthesize("fresh", SpeechConfig(kHeart), SynthesisSink::file(out),
                                             Chunking::combined, {});
  EXPECT_EQ(readFile(out), "fresh");
}

TEST(KokoroProcessEngineRuns, LiveSinksAndUnstartableRunnersFailCleanly) {
  Fixture f;
  const std::string marker = f.path("ran");
  // The script's only effect is to create the marker, so a missing marker proves that no child
  // ran.
  auto engine = f.kokoro(": > '" + marker + "'\n");
  auto live = failureOf([&] { engine->synthesize("x", SpeechConfig(kHeart), SynthesisSink::live(), Chunking::combined, {}); });
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, SynthError::synthesisFailed("KokoroProcessEngine requires a .file sink"));
  EXPECT_FALSE(exists(marker));
  EXPECT_TRUE(runFolders(KokoroProcessEngine::runFolderPrefix).empty());

  const std::string plain = f.script("not-executable", "#!/bin/sh\n");
  KokoroProcessEngine unstartable(f.path("tts_kokoro.py"), [plain] { return std::optional(plain); });
  auto spawn = failureOf([&] {
    unstartable.synthesize("x", SpeechConfig(kHeart), SynthesisSink::file(f.path("o.wav")), Chunking::combined, {});
  });
  ASSERT_TRUE(spawn);
  // Only the prefix is fixed; the reason after it isn't compared.
  EXPECT_EQ(spawn->payload().rfind("Kokoro spawn failed: ", 0), 0u) << spawn->payload();
  EXPECT_TRUE(runFolders(KokoroProcessEngine::runFolderPrefix).empty());
}

TEST(KokoroProcessEngineRuns, PlansCarryTheTextFileAndACutSnippet) {
  Fixture f;
  auto engine = f.kokoro("");
  std::string snippet;
  for (int i = 0; i < 300; ++i) snippet += "e\xCC\x81";  // one character, two code points
  // The context is set once on the engine, and both plans below are built from it. The checks show
  // that the combined plan leaves the narration text out.
  engine->setStreamingContext(KokoroStreamingContext{"/s.sock", "nowplaying", 7, false, snippet});
  const KokoroSpawnPlan streaming = engine->buildPlan("x", SpeechConfig(kHeart, 0.75), "/o.wav", Chunking::streaming);
  const KokoroSpawnPlan combined = engine->buildPlan("x", SpeechConfig(kHeart, 1.0), "/o.wav", Chunking::combined);
  // The text file is third from the end in the streaming plan and second from the end in the
  // combined one, so streaming has one more argument after it.
  for (const auto& [plan, textFile] : {std::pair{streaming, streaming.arguments.end()[-3]},
                                       std::pair{combined, combined.arguments.end()[-2]}}) {
    const fs::path p(textFile);
    EXPECT_EQ(p.filename(), "text");
    // The path has the shape temp folder, run folder, "text". The slash is added back because
    // parent_path() drops it while tempDir() ends in one.
    EXPECT_EQ(p.parent_path().parent_path().string() + "/", platform::tempDir());
    EXPECT_EQ(p.parent_path().filename().string().rfind("murla-kokoro-", 0), 0u);
  }
  // The cut is at 240 visible characters of 3 bytes each: 720 of the 900 bytes stay. Counting code
  // points would keep 360 bytes, and counting bytes 240; cutting by whole characters never parts a
  // letter from its accent.
  EXPECT_EQ(streaming.environment.at("TTS_NARRATION_TEXT"), snippet.substr(0, 240 * 3));
  EXPECT_EQ(streaming.environment.at("TTS_CAPTIONS"), "0");
  EXPECT_EQ(streaming.environment.at("TTS_SPEED"), "0.75");
  // A whole number keeps its decimal: "1.0", not "1".
  EXPECT_EQ(combined.environment.at("TTS_SPEED"), "1.0");
  // The config has the default volume of 100, and then the variable is left out altogether.
  EXPECT_EQ(combined.environment.count("TTS_VOLUME"), 0u);
  EXPECT_EQ(combined.environment.count("TTS_NARRATION_TEXT"), 0u);
}

TEST(KokoroProcessEngineRuns, CancelReachesOnlyTheLatestCall) {
  Fixture f;
  // Sleeps for as many seconds as the text says, then writes the WAV.
  auto engine = f.kokoro(": > \"$2.started\"\nsleep \"$(cat \"$1\")\"\ncp \"$1\" \"$2\"\n");
  // Polls for up to 5 s, 200 times 25 ms, and looks once more at the end, so a file that appears
  // during the last sleep still counts.
  auto waitFor = [&](const std::string& p) {
    for (int i = 0; i < 200 && !exists(p); ++i) std::this_thread::sleep_for(25ms);
    return exists(p);
  };
  // synthesize() blocks until its child ends, so each call needs a thread of its own for the two
  // to overlap.
  platform::WorkerQueue first("speech-first", 1);
  platform::WorkerQueue second("speech-second", 1);
  auto earlier = first.submit([&] {
    return failureOf([&] {
      engine->synthesize("2", SpeechConfig(kHeart), SynthesisSink::file(f.path("a.wav")), Chunking::combined, {});
    });
  });
  // The second call may start only once the first child is known to run; otherwise it would be
  // uncertain which call is the latest.
  ASSERT_TRUE(waitFor(f.path("a.wav.started")));
  auto later = second.submit([&] {
    return failureOf([&] {
      engine->synthesize("30", SpeechConfig(kHeart), SynthesisSink::file(f.path("b.wav")), Chunking::combined, {});
    });
  });
  ASSERT_TRUE(waitFor(f.path("b.wav.started")));
  engine->cancelCurrent();
  // The text asks for a sleep of 30 s, so an end within 5 s can only come from the cancel.
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  auto laterError = later.get();
  ASSERT_TRUE(laterError);
  // 15 is SIGTERM: the cancel asks the child to end, and the signal number is reported as its exit
  // code.
  EXPECT_EQ(laterError->payload(), "exit code 15");
  ASSERT_EQ(earlier.wait_for(10s), std::future_status::ready);
  // An empty optional means success. The first child must sleep out its 2 s and write its WAV,
  // which the next line reads back.
  EXPECT_FALSE(earlier.get()) << "the earlier call was cancelled too";
  EXPECT_EQ(readFile(f.path("a.wav")), "2");
}

TEST(KokoroProcessEngineRuns, WarmupReturnsAtOnceAndLeavesTheChildRunning) {
  Fixture f;
  const std::string marker = f.path("warmed");
  // The marker appears only if the variable is 1, no arguments were passed and the child lived
  // through its half-second sleep. One file thus proves all three.
  auto engine = f.kokoro("[ \"$TTS_WARMUP\" = 1 ] && [ $# -eq 0 ] && sleep 0.5 && : > '" + marker + "'\n");
  const auto start = std::chrono::steady_clock::now();
  engine->warmup();
  // The bound lies below the child's 500 ms sleep, so a warmup() that waited for the child would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_FALSE(exists(marker));
  for (int i = 0; i < 200 && !exists(marker); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(exists(marker));
}

TEST(OneShotRun, TimeLimitEndsAHungChildAndCleansUp) {
  EXPECT_EQ(oneshot::timeLimitFor(""), 120s);
  // The time grows with characters, not bytes: the accented letter takes two bytes, but the text
  // counts as 5, giving 120 s + 1.25 s.
  EXPECT_EQ(oneshot::timeLimitFor("h\xC3\xA9llo"), 120s + 5 * 250ms);

  Fixture f;
  oneshot::Request request;
  const std::string folder = oneshot::newRunFolder("murla-kokoro-");
  request.textFile = folder + "/text";
  request.text = "x";
  request.outPath = f.path("out.wav");
  request.spawnFailed = "spawn failed: ";
  request.timeLimit = 300ms;
  request.plan.executablePath = "/bin/sh";
  // The background sleep inherits the output. If only the shell were stopped, the sleep would hold
  // the output open for up to 30 s, and the 4 s bound below would be missed.
  request.plan.arguments = {"-c", "sleep 30 & wait"};
  CurrentChild current;
  const auto start = std::chrono::steady_clock::now();
  auto error = failureOf([&] { oneshot::run(request, current); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload(), "timed out after 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_FALSE(exists(folder));
  // The finished child must be taken out of the holder, or a later cancel would reach for a
  // process that is gone.
  EXPECT_EQ(current.get(), nullptr);
}

TEST(OneShotRun, LastLine) {
  struct Case {
    std::string output;
    std::string tail;
  };
  // Line ends are LF, CR, vertical tab, form feed and the three Unicode ones; empty lines at the
  // end are skipped, but spaces are kept. Invalid UTF-8 in the last line gives an empty result,
  // not the "ok" before it. The literals are split before "b" because b is a hex digit and would
  // otherwise join the \x escape.
  const Case cases[] = {
      {"", ""},
      {"\n\n\r\n", ""},
      {"one\ntwo", "two"},
      {"one\ntwo\n\n", "two"},
      {"a\rb\r\n", "b"},
      {"a\vb\fc\f", "c"},
      {"a\xC2\x85" "b\xC2\x85", "b"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", "b"},
      {"  spaced  \n", "  spaced  "},
      {"ok\n\xFF\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(oneshot::lastLine(c.output), c.tail) << c.output;
}

// ---------------------------------------------------------------- Gemini engine

TEST(GeminiEngineRuns, ReadinessAndPlanCheckInTheirOwnOrders) {
  // Builds a resolver that returns a fixed value. It keeps just the pointer, which is fine for
  // string literals because they live as long as the program.
  auto some = [](const char* v) { return [v] { return std::optional<std::string>(v); }; };
  auto none = [] { return std::optional<std::string>(); };
  struct Case {
    bool node, script;
    std::optional<std::string> key;
    std::string readiness;  // empty: ready
    std::string planError;  // empty: builds
  };
  // readiness() asks for the key first, while buildPlan() goes through node, script and then key.
  // With script and key both missing, the first therefore names the key and the second the script.
  // An empty key counts as none.
  const Case cases[] = {
      {true, true, "k", "", ""},
      {false, false, std::nullopt, "no Gemini key (set GOOGLE_API_KEY or save one in Settings)", "Node.js not found"},
      {false, true, "k", "Node.js not found (install the nodejs package)", "Node.js not found"},
      {true, false, "k", "tts.js not found in app bundle or ~/.claude/tts", "tts.js not found"},
      {true, false, "", "no Gemini key (set GOOGLE_API_KEY or save one in Settings)", "tts.js not found"},
      {true, true, "", "no Gemini key (set GOOGLE_API_KEY or save one in Settings)", "no Gemini key"},
  };
  for (const Case& c : cases) {
    GeminiEngine engine(c.node ? GeminiEngine::NodeResolver(some("")) : GeminiEngine::NodeResolver(none),
                        c.script ? GeminiEngine::ScriptResolverFn(some("/s/tts.js")) : none,
                        [k = c.key] { return k; });
    EXPECT_EQ(engine.readiness(), c.readiness.empty() ? Readiness::ready() : Readiness::unavailable(c.readiness));
    // No child is started; buildPlan() alone makes the checks and throws.
    auto error = failureOf([&] { engine.buildPlan("x", SpeechConfig(kKore), "/o.wav", Chunking::combined); });
    if (c.planError.empty()) {
      EXPECT_FALSE(error);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(*error, SynthError::unavailable(c.planError));
    }
  }
}

TEST(GeminiEngineRuns, TheKeyTravelsOnlyInTheEnvironment) {
  Fixture f;
  Lexicon::save(Lexicon::defaultDirectory(), {{"k8s", "kubernetes"}});
  const std::string key = "AIza-test-secret-0123456789";
  // Success of this script is itself the check: it copies the text only if the key is in its
  // environment and its third argument is --gemini.
  const std::string ok = f.script("ok.sh", "[ -n \"$GOOGLE_API_KEY\" ] && [ \"$3\" = --gemini ] && cp \"$1\" \"$2\"\n");
  // Prints the key as its last line, the very line that goes into the error detail.
  const std::string leaky = f.script("leaky.sh", "echo \"rejected key $GOOGLE_API_KEY for $TTS_VOICE\"\nexit 1\n");
  auto engineFor = [&](const std::string& script) {
    return GeminiEngine([] { return std::optional<std::string>("/bin/sh"); }, [script] { return std::optional(script); },
                        [key] { return std::optional(key); });
  };

  GeminiEngine good = engineFor(ok);
  const KokoroSpawnPlan plan = good.buildPlan("x", SpeechConfig(kKore), "/o.wav", Chunking::combined);
  for (const auto& a : plan.arguments) EXPECT_EQ(a.find(key), std::string::npos) << a;
  EXPECT_EQ(plan.environment.at("GOOGLE_API_KEY"), key);
  EXPECT_EQ(plan.environment.count("TTS_SPEED"), 0u);

  const std::string out = f.path("g.wav");
  int chunks = 0;
  // The callback adds 1 only when the whole chunk matches, so a total of 1 means exactly one
  // correct chunk.
  good.synthesize("deploy to k8s", SpeechConfig(kKore), SynthesisSink::file(out), Chunking::combined,
                  [&](const SynthChunk& c) { chunks += c == SynthChunk{out, "deploy to k8s", 0}; });
  EXPECT_EQ(chunks, 1);
  EXPECT_EQ(readFile(out), "deploy to k8s") << "the lexicon is for the Kokoro voices only";

  auto error = failureOf([&] {
    engineFor(leaky).synthesize("hi", SpeechConfig(kKore), SynthesisSink::file(out), Chunking::combined, {});
  });
  ASSERT_TRUE(error);
  // Only the key is blanked out; the rest of the line stays readable, with the voice id that the
  // child got from TTS_VOICE.
  EXPECT_EQ(error->payload(), "exit 1: rejected key [redacted] for Kore");
  // what() is checked apart from the payload because it is the text that tends to reach logs.
  EXPECT_EQ(std::string(error->what()).find(key), std::string::npos);

  auto live = failureOf([&] { good.synthesize("x", SpeechConfig(kKore), SynthesisSink::live(), Chunking::combined, {}); });
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, SynthError::synthesisFailed("GeminiEngine requires a .file sink"));
  // Covers the successful, the failed and the refused call together: none may leave a folder,
  // which would hold the narrated text.
  EXPECT_TRUE(runFolders(GeminiEngine::runFolderPrefix).empty());
  fs::remove(Lexicon::profilePath(Lexicon::defaultDirectory()));
}

TEST(GeminiEngineRuns, DefaultKeyComesFromTheEnvironmentWhenSet) {
  // The resolver is made before the variable is set, so the calls below show that it reads the
  // environment when called, not when built.
  auto resolve = GeminiEngine::defaultKeyResolver();
  ::setenv("GOOGLE_API_KEY", " spaced key ", 1);
  // The value is used as it stands, spaces included.
  EXPECT_EQ(resolve(), " spaced key ");
  // Empty falls through to the key store, which this environment lacks.
  ::setenv("GOOGLE_API_KEY", "", 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve(), std::nullopt);
  // With no key store to answer, the lookup has to give up quickly and not hold up its caller.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ::unsetenv("GOOGLE_API_KEY");
}

}  // namespace
}  // namespace murla::speech
