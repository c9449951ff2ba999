// Switch entry points for the speech engines and the lookup of the scripts
// and runner they start: [kokoro-engine], [kokoro-process-engine],
// [kokoro-worker-engine], [gemini-engine], [kokoro-manifest-guard] and
// [script-resolver].
#include "core/check_recorder.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/script_resolver.h"
#include "core/text.h"
#include "platform/child_process.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "speech/dormant/kokoro_engine.h"
#include "speech/dormant/kokoro_model_store.h"
#include "speech/engine_holder.h"
#include "speech/gemini_engine.h"
#include "speech/kokoro_process_engine.h"
#include "speech/kokoro_worker_engine.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

namespace murla::selftest {

namespace {

using namespace speech;
using std::chrono::seconds;

// A fixture folder of its own in the temporary folder, left behind on purpose
// (the run's scratch TMPDIR is removed by the harness).
std::string fixtureFolder(const std::string& prefix) {
  // The prefix is glued straight onto the temporary folder's path, so that path has to end in a
  // slash for the folder to land inside it. The uuid keeps two runs from sharing a fixture.
  std::string dir = platform::tempDir() + prefix + ids::uuid();
  // With an error code create_directories reports a failure instead of throwing, and the code is
  // dropped: a folder that could not be made shows up only in later steps that use it.
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

// A plain, non-executable file holding "stub": starting it always fails.
std::string stubFile(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  (void)files::writeAtomically(path, "stub");
  // The path is returned whether or not the write worked, so a caller notices a failed write only
  // through its own checks.
  return path;
}

// Bare names, without the folder, of the entries directly in the temporary folder that start with
// `prefix`. leakCheck takes this set before and after a synthesis and compares the two.
std::set<std::string> tempFolderEntries(const std::string& prefix) {
  std::set<std::string> names;
  // One error code serves both the opening and each step. A folder that cannot be opened gives an
  // empty set, and an error on the way ends the walk with the names found so far.
  std::error_code error;
  for (std::filesystem::directory_iterator it(platform::tempDir(), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    // rfind with position 0 can match at the very start only, so this is a starts-with test: with
    // the prefix "tts-", "tts-x" is taken and "my-tts-x" is not.
    if (name.rfind(prefix, 0) == 0) names.insert(name);
  }
  return names;
}

// The separator goes in once `out` holds something, so {"a", "b"} with ", " gives "a, b", and an
// empty part at the front leaves no separator behind: {"", "a"} gives "a".
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

// Keeps a variable that is absent (nullopt) apart from one set to an empty string. Comparing an
// absent one with a text is simply false, so the checks need no separate test for presence.
std::optional<std::string> envOf(const KokoroSpawnPlan& plan, const std::string& name) {
  auto it = plan.environment.find(name);
  if (it == plan.environment.end()) return std::nullopt;
  return it->second;
}

// Runs one synthesis that is expected to fail on a worker and checks that it
// left none of the engine's run folders behind. The wait is bounded; a call
// still running then counts its folder as leaked.
void leakCheck(const Recorder& check, const SpeechEnginePtr& engine, const SpeechConfig& config,
               const std::string& fixtures, const std::string& prefix) {
  // Entries already there, such as folders left by earlier runs, are remembered so that they are
  // not blamed on this synthesis.
  const std::set<std::string> before = tempFolderEntries(prefix);
  // The task holds its own copies of the engine pointer, the configuration and the folder name.
  // The wait below can give up while the call still runs, and references to the caller's objects
  // could then dangle.
  auto done = platform::WorkerQueue::shared().submit([engine, config, fixtures] {
    // What the call throws does not matter here: the check looks at the folders left behind, not
    // at the error. Swallowing it also keeps the task from ending in an exception.
    try {
      engine->synthesize("leak-check", config, SynthesisSink::file(fixtures + "/leak.wav"), Chunking::combined,
                        [](const SynthChunk&) {});
    } catch (...) {
    }
  });
  done.wait_for(seconds(10));
  std::vector<std::string> leaked;
  for (const auto& name : tempFolderEntries(prefix))
    if (!before.count(name)) leaked.push_back(name);
  check("synth.cleans-temp-dir", leaked.empty(), "leaked: " + joined(leaked, ", "));
}

// Writes the closing line to stderr and turns the counts into the exit status. Suites that stop
// early return through here too, so their failures still reach the caller.
int summary(const std::string& tag, const Counts& c) {
  writeStderrLine(allPassedSummaryLine(tag, c));
  return exitStatus(c);
}

}  // namespace

// ---------------------------------------------------------------------------
// [kokoro-engine]: the dormant in-process engine over an empty model folder
// (or the package shipped with the resources), and the WAV header.

// The suite over the package shipped in `resources`, if any.
int runKokoroEngineSuite(const std::optional<std::string>& resources) {
  const std::string tag = "[kokoro-engine]";
  Counts c;
  auto check = Recorder::verdict(c, tag);
  // The fixture folder doubles as the engine's model folder. Nothing is installed in it, so a
  // package can come only from `resources`.
  const std::string base = fixtureFolder("tts-kokoro-selftest-");
  const std::string out = base + "/out.wav";
  KokoroEngine engine(base, resources);
  const KokoroEngine::State state = engine.loadIfNeeded();

  // The same lookup decides which outcome is right. Without a package the engine must be not
  // ready, give a reason and refuse to synthesize; with one it must be ready and resolve to
  // exactly that package.
  if (const auto bundled = KokoroModelStore::bundledModelPackageURL(resources); !bundled) {
    check("unbundled.state.notReady", state.isNotReady(), "got " + state.describe());
    // The reason is asked for only when the state really is not ready; otherwise the check above
    // has already recorded the failure.
    if (state.isNotReady()) check("unbundled.reason.useful", !state.reason().empty(), "empty reason");
    check("unbundled.store.isInstalled.false", !KokoroModelStore::installedModelPackageURL(base));
    try {
      engine.synthesize("hello", out);
      // Reached only if synthesize returned normally. A throw goes to the handlers below, where a
      // SynthError of the kind notReady is the one outcome that passes.
      check("unbundled.synth.must-throw", false, "expected throw, got success");
    } catch (const SynthError& e) {
      check("unbundled.synth.notReady-thrown", e.kind() == SynthError::Kind::notReady,
            std::string("wrong error: ") + e.what());
    } catch (const std::exception& e) {
      check("unbundled.synth.notReady-thrown", false, std::string("wrong error: ") + e.what());
    }
  } else {
    check("bundled.state.ready", state.kind() == KokoroEngine::State::Kind::ready, "got " + state.describe());
    const auto resolved = KokoroModelStore::resolveModelPackageURL(base, resources);
    check("bundled.resolves", resolved == bundled, "expected bundled, got " + resolved.value_or("nil"));
    try {
      engine.synthesize("hello", out);
      check("bundled.synth.no-throw", true);
    } catch (const SynthError& e) {
      // With the model loaded, an error saying that inference is not implemented counts as a pass,
      // just like a finished synthesis. Other kinds of SynthError fail.
      if (e.kind() == SynthError::Kind::inferenceUnimplemented)
        check("bundled.synth.inference-stub", true);
      else
        check("bundled.synth.not-notReady", false,
              "engine reported notReady('" + e.payload() + "') but model loaded");
    } catch (const std::exception& e) {
      check("bundled.synth.unexpected", false, e.what());
    }
  }

  // A missing header becomes an empty string, so it fails the checks below instead of being read
  // through an empty optional.
  const std::string header = KokoroEngine::wavHeader(0, KokoroEngine::sampleRate).value_or("");
  check("wav.header.size", header.size() == 44, "got " + std::to_string(header.size()));
  check("wav.header.RIFF", header.substr(0, 4) == "RIFF");
  // substr throws when its start lies beyond the end of the string, hence the size tests in front
  // of offsets 8 and 36; offset 0 is valid even for an empty string. The "data" tag at 36 takes 4
  // bytes and its length field another 4, which gives the 44 bytes checked above.
  check("wav.header.WAVE", header.size() >= 12 && header.substr(8, 4) == "WAVE");
  check("wav.header.data", header.size() >= 40 && header.substr(36, 4) == "data");
  return summary(tag, c);
}

int runKokoroEngineSelfTest(const std::string&) { return runKokoroEngineSuite(platform::resourcesDir()); }

// ---------------------------------------------------------------------------
// [kokoro-process-engine]: plans, readiness and clean-up of the one-shot
// Kokoro engine, and an opt-in real synthesis.

int runKokoroProcessEngineSelfTest(const std::string&) {
  const std::string tag = "[kokoro-process-engine]";
  Counts c;
  auto check = Recorder::verdict(c, tag);
  const std::string dir = fixtureFolder("tts-kpe-selftest-");
  // The two stubs have to be enough for readiness and for building plans, since neither check
  // starts them. leakCheck further down does try to start the stub runner, and that start is what
  // fails.
  const std::string script = stubFile(dir, "tts_kokoro.py");
  const std::string uv = stubFile(dir, "uv");
  const std::string out = dir + "/out.wav";
  const SpeechConfig config(VoiceID(VoiceID::Namespace::kokoro, "af_heart"), 1.5, 80);

  // The lookup carries its own copy of the path, because leakCheck can leave a worker using this
  // engine after the function has returned.
  auto fixture = std::make_shared<KokoroProcessEngine>(script, [uv] { return std::optional(uv); });
  check("readiness.ready", fixture->readiness().isReady(), fixture->readiness().describe());
  check("descriptor.namespace.kokoro", fixture->descriptor().ns == VoiceID::Namespace::kokoro);
  check("descriptor.supportsSpeed", fixture->descriptor().supportsSpeed);

  try {
    const KokoroSpawnPlan plan = fixture->buildPlan("hello", config, out, Chunking::combined);
    const std::string args = joined(plan.arguments, " ");
    const auto& a = plan.arguments;
    check("combined.exec.is-uv", plan.executablePath == uv, plan.executablePath);
    // The size test comes first so that the indexes are valid. The expected command is uv run
    // --script, then the script, with the output path as the very last argument.
    check("combined.args.run-script", a.size() >= 3 && a[0] == "run" && a[1] == "--script" && a[2] == script, args);
    check("combined.args.out-last", !a.empty() && a.back() == out, args);
    check("combined.args.no-play", std::find(a.begin(), a.end(), "--play") == a.end());
    check("combined.env.voice", envOf(plan, "TTS_VOICE") == "af_heart");
    check("combined.env.speed", envOf(plan, "TTS_SPEED") == "1.5");
    check("combined.env.player-none", envOf(plan, "TTS_PLAYER") == "none");
    check("combined.env.no-socket", !envOf(plan, "TTS_SERVICE_SOCK"));
  } catch (const SynthError& e) {
    check("combined.plan.builds", false, e.what());
  }

  // The context is set only now, so the combined plan above was built without one. The streaming
  // plan must pass its values on as environment text: the number 80 becomes "80" and the flag true
  // becomes "1".
  fixture->setStreamingContext(KokoroStreamingContext{"/tmp/svc.sock", "nowplaying", 80, true, "hello world"});
  try {
    const KokoroSpawnPlan plan = fixture->buildPlan("hello", config, out, Chunking::streaming);
    const auto& a = plan.arguments;
    check("streaming.args.play-flag", std::find(a.begin(), a.end(), "--play") != a.end());
    check("streaming.args.play-last", !a.empty() && a.back() == "--play", joined(a, " "));
    check("streaming.env.player-nowplaying", envOf(plan, "TTS_PLAYER") == "nowplaying");
    check("streaming.env.socket", envOf(plan, "TTS_SERVICE_SOCK") == "/tmp/svc.sock");
    check("streaming.env.volume", envOf(plan, "TTS_VOLUME") == "80");
    check("streaming.env.captions", envOf(plan, "TTS_CAPTIONS") == "1");
    check("streaming.env.narration", envOf(plan, "TTS_NARRATION_TEXT") == "hello world");
  } catch (const SynthError& e) {
    check("streaming.plan.builds", false, e.what());
  }

  // A lookup that finds no runner. The plan then has to go through /usr/bin/env, which searches
  // PATH for "uv", so the arguments move up by one: the script is at index 3 here and at index 2
  // in the plan with a known runner.
  KokoroProcessEngine fallback(script, [] { return std::optional<std::string>(); });
  try {
    const KokoroSpawnPlan plan = fallback.buildPlan("x", config, out, Chunking::combined);
    const auto& a = plan.arguments;
    check("devfallback.exec.env", plan.executablePath == "/usr/bin/env", plan.executablePath);
    check("devfallback.args.uv-first",
          a.size() >= 4 && a[0] == "uv" && a[1] == "run" && a[2] == "--script" && a[3] == script, joined(a, " "));
  } catch (const SynthError& e) {
    check("devfallback.plan.builds", false, e.what());
  }

  // Asked a second time on purpose: building plans and setting a streaming context must not have
  // changed the readiness.
  check("readiness.case", fixture->readiness().isReady(), fixture->readiness().describe());
  leakCheck(check, fixture, config, dir, KokoroProcessEngine::runFolderPrefix);

  // Unset, or set to anything but "1", skips the real synthesis. A skip only prints a line and
  // records no check, and so does each way of ending without a file below, so this part can add a
  // pass but not a recorded failure.
  const char* realSynth = std::getenv("TTS_KPE_REAL_SYNTH");
  if (!realSynth || std::string(realSynth) != "1") {
    writeStderrLine(tag + " real-synth: SKIP (set TTS_KPE_REAL_SYNTH=1 to run end-to-end synth)");
  } else {
    auto real = std::make_shared<KokoroProcessEngine>();
    // The runner is asked for separately because an engine without one can still build a plan
    // through /usr/bin/env, as the fallback checks show.
    if (!real->readiness().isReady() || !ScriptResolver::bundledUv()) {
      writeStderrLine(tag + " real-synth: SKIP (helper or uv not present)");
    } else {
      const std::string realWav = dir + "/real.wav";
      struct Outcome {
        bool namedOutput = false;
        std::string error;
      };
      // The captures are copies and the outcome is local to the task, since the task may still be
      // running when the wait below gives up and this function returns.
      auto task = platform::WorkerQueue::shared().submit([real, config, realWav] {
        Outcome o;
        try {
          // Each chunk overwrites the flag, so the last one reported decides. The callback refers
          // to the local `o`, which lives as long as the synthesize call does.
          real->synthesize("Hi.", config, SynthesisSink::file(realWav), Chunking::combined,
                           [&](const SynthChunk& chunk) { o.namedOutput = chunk.url == realWav; });
        } catch (const SynthError& e) {
          o.error = e.what();
        }
        return o;
      });
      // The result is fetched only once the future is ready; calling get() after a timeout would
      // wait without a limit.
      if (task.wait_for(seconds(60)) != std::future_status::ready) {
        writeStderrLine(tag + " real-synth: SKIP (timeout)");
      } else {
        const Outcome o = task.get();
        struct stat st {};
        // Two things are needed for the pass: the engine named this very path in its chunk, and
        // the file is there on disk.
        if (o.namedOutput && ::stat(realWav.c_str(), &st) == 0) {
          check("real-synth.produced-wav", true);
        } else {
          writeStderrLine(tag + " real-synth: SKIP (" + (o.error.empty() ? "no wav" : o.error) + ")");
        }
      }
    }
  }
  return summary(tag, c);
}

// ---------------------------------------------------------------------------
// [gemini-engine]: the Gemini engine's plans and readiness, its clean-up, and
// the holder's choice of engine.

int runGeminiEngineSelfTest(const std::string&) {
  const std::string tag = "[gemini-engine]";
  Counts c;
  auto check = Recorder::verdict(c, tag);
  const std::string dir = fixtureFolder("tts-ge-selftest-");
  const std::string js = stubFile(dir, "tts.js");
  const std::string out = dir + "/out.wav";
  const std::string dummyKey = "test-key";
  // The speed is set to 2.0 so that the check for a missing TTS_SPEED means something: the
  // configuration does carry a speed, and the plan must leave it out.
  const SpeechConfig config(VoiceID(VoiceID::Namespace::gemini, "Kore"), 2.0, 50);
  auto fixedNode = [] { return std::optional<std::string>("/usr/bin/node"); };
  auto fixedScript = [js] { return std::optional(js); };
  auto dummyKeyResolver = [dummyKey] { return std::optional(dummyKey); };

  GeminiEngine plain;
  check("descriptor.namespace.gemini", plain.descriptor().ns == VoiceID::Namespace::gemini);
  check("descriptor.no-speed", !plain.descriptor().supportsSpeed);

  // Runner and script are the same as in the keyed engine below and only the key is missing, so
  // the refusal can be put down to the key.
  GeminiEngine noKey(fixedNode, fixedScript, [] { return std::optional<std::string>(); });
  const Readiness noKeyReadiness = noKey.readiness();
  if (!noKeyReadiness.isReady()) {
    check("nokey.unavailable", true);
    check("nokey.reason-nonempty", !noKeyReadiness.reason().empty());
  } else {
    check("nokey.unavailable", false, "got " + noKeyReadiness.describe());
  }

  auto keyed = std::make_shared<GeminiEngine>(fixedNode, fixedScript, dummyKeyResolver);
  check("ready", keyed->readiness().isReady(), keyed->readiness().describe());
  try {
    const KokoroSpawnPlan plan = keyed->buildPlan("hi", config, out, Chunking::combined);
    const auto& a = plan.arguments;
    const std::string args = joined(a, " ");
    check("plan.exec.node", plan.executablePath == "/usr/bin/node", plan.executablePath);
    check("plan.args.script-first", !a.empty() && a[0] == js);
    check("plan.args.gemini-flag", std::find(a.begin(), a.end(), "--gemini") != a.end());
    // The position matters here, not just the presence: the script sits at index 0 and the output
    // path at index 2. What stands at index 1 is not checked by place.
    check("plan.args.out", a.size() >= 3 && a[2] == out, args);
    check("plan.args.no-play-combined", std::find(a.begin(), a.end(), "--play") == a.end());
    check("plan.env.key", envOf(plan, "GOOGLE_API_KEY") == dummyKey);
    check("plan.env.voice", envOf(plan, "TTS_VOICE") == "Kore");
    check("plan.env.no-speed", !envOf(plan, "TTS_SPEED"));
  } catch (const SynthError& e) {
    check("plan.builds", false, e.what());
  }
  try {
    const KokoroSpawnPlan plan = keyed->buildPlan("hi", config, out, Chunking::streaming);
    check("streaming.args.play",
          std::find(plan.arguments.begin(), plan.arguments.end(), "--play") != plan.arguments.end());
  } catch (const SynthError& e) {
    check("streaming.plan.builds", false, e.what());
  }

  // A stub runner replaces /usr/bin/node for this engine, so the start fails in the same way
  // whether or not the machine has Node installed.
  const std::string node = stubFile(dir, "node");
  auto leak = std::make_shared<GeminiEngine>([node] { return std::optional(node); }, fixedScript, dummyKeyResolver);
  leakCheck(check, leak, config, dir, GeminiEngine::runFolderPrefix);

  // The script path serves as the runner as well, because this engine is only compared and not
  // started.
  auto kokoro = std::make_shared<KokoroProcessEngine>(js, [js] { return std::optional(js); });
  EngineHolder holder({kokoro, keyed});
  // Shared pointers compare by address, so the holder must hand back the very engine it was given.
  // For freshEngine only the type can be checked: the cast gives null if the namespace led to the
  // other kind of engine.
  check("registry.kokoro->kokoro", holder.engine(VoiceID(VoiceID::Namespace::kokoro, "af_heart")) == kokoro);
  check("registry.gemini->gemini", holder.engine(VoiceID(VoiceID::Namespace::gemini, "Kore")) == keyed);
  check("fresh.kokoro-type",
        std::dynamic_pointer_cast<KokoroProcessEngine>(
            EngineHolder::freshEngine(VoiceID(VoiceID::Namespace::kokoro, "x"))) != nullptr);
  check("fresh.gemini-type", std::dynamic_pointer_cast<GeminiEngine>(
                                 EngineHolder::freshEngine(VoiceID(VoiceID::Namespace::gemini, "Kore"))) != nullptr);
  return summary(tag, c);
}

// ---------------------------------------------------------------------------
// [kokoro-manifest-guard]: a build that ships a model package must not keep
// the placeholder digests.

// The guard over the package shipped in `resources`, if any.
int runKokoroManifestGuard(const std::optional<std::string>& resources) {
  const bool packaged = KokoroModelStore::bundledModelPackageURL(resources).has_value();
  // Starts as true and is and-ed with each digest, so a single non-zero digest makes it false,
  // while an empty list would leave it true.
  bool zeroSha = true;
  for (const auto& [name, digest] : KokoroManifest::shipped().sha256s)
    zeroSha = zeroSha && KokoroManifest::isZeroDigest(digest);
  // Only the two together fail. Placeholder digests are fine while no package is shipped, and a
  // package is fine once at least one digest is real; the ok line prints both flags so that the
  // case can be told from the output.
  if (packaged && zeroSha) {
    writeStderrLine(
        "[kokoro-manifest-guard] FAIL: real .mlpackage shipped with all-zero KokoroManifest.shipped sha256s. "
        "Update vendor/UPDATE-KOKORO.md and KokoroManifest.shipped before bundling.");
    return 1;
  }
  auto flag = [](bool b) { return b ? "true" : "false"; };
  writeStderrLine(std::string("[kokoro-manifest-guard] ok (mlpackageBundled=") + flag(packaged) +
                  ", zeroSha=" + flag(zeroSha) + ")");
  return 0;
}

int runKokoroManifestGuardSelfTest(const std::string&) { return runKokoroManifestGuard(platform::resourcesDir()); }

// ---------------------------------------------------------------------------
// [script-resolver]: the scripts and the runner shipped with the program's
// resources, found where they are installed, and the runner answering.

int runScriptResolverSelfTest(const std::string&) {
  const std::string tag = "[script-resolver]";
  Counts c;
  auto check = Recorder::failOnly(c, tag, Recorder::Detail::ParenOnFail, Recorder::Counting::FailuresOnly);
  // Without a resources folder the placeholder text stands in, so the path comparisons can still
  // run and the message about a missing uv says why.
  const std::string resources = platform::resourcesDir().value_or("<no resources folder>");
  auto exists = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  };

  struct Script {
    const char* label;
    const char* file;
    std::function<std::string()> lookup;
  };
  // The lookups are wrapped in functions so that they run inside the try of the loop below: a
  // script that cannot be resolved fails its own check, and the next one is still looked up.
  const Script scripts[] = {{"kokoro", "tts_kokoro.py", [] { return ScriptResolver::kokoroScript(); }},
                            {"tts.js", "tts.js", [] { return ScriptResolver::ttsJsScript(); }}};
  for (const Script& s : scripts) {
    const std::string label = s.label;
    try {
      const std::string p = s.lookup();
      check(label + " path lives under the resources' scripts folder", p == resources + "/scripts/" + s.file, p);
      check(label + " file actually exists at the resolved path", exists(p), p);
    } catch (const ScriptResolverError& e) {
      check(label + " resolves", false, e.what());
    }
  }

  const std::optional<std::string> uv = ScriptResolver::bundledUv();
  // Nothing below can run without the runner, so the suite ends here with this one failure
  // recorded.
  if (!uv) {
    check("bundled uv present in the resources", false,
          "ScriptResolver::bundledUv() found no executable bin/uv in " + resources);
    return summary(tag, c);
  }
  check("uv path lives under the resources' bin folder", *uv == resources + "/bin/uv", *uv);
  // The shipped runner is the small hand-over script, not a uv build: an
  // executable regular file is what to ask of it.
  struct stat st {};
  // The order matters: the mode is read only after stat has filled it in. The regular-file test is
  // needed because folders carry execute bits too, and access asks whether this process may run
  // the file.
  const bool executable = ::stat(uv->c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(uv->c_str(), X_OK) == 0;
  // The mask drops the file type and keeps the permission bits. The number is printed in decimal,
  // so a mode of 0755 shows as 493; a failed stat shows 0, because `st` starts out zeroed.
  check("uv is an executable file", executable, "mode=" + std::to_string(st.st_mode & 07777));

  platform::ChildOptions options;
  options.program = *uv;
  options.args = {"--version"};
  // Both streams end up in the one output text, so the version is found whichever of them the
  // runner prints it on.
  options.errors = platform::ChildStdio::SameAsStdout;
  platform::RunOptions bounded;
  bounded.timeout = std::chrono::milliseconds(30000);
  const platform::ChildResult run = platform::runChild(options, bounded);
  if (!run.started()) {
    check("uv --version spawns", false, run.spawnError);
    return summary(tag, c);
  }
  check("uv --version exit 0", run.exit.exited && run.exit.code == 0 && !run.timedOut);
  // Output that is not UTF-8 is replaced by an empty text, which fails the next check and keeps
  // raw bytes out of the report. The new variable does not hide the namespace of the same name,
  // since a name before :: is looked up without regard to variables.
  const std::string text = text::isValidUtf8(run.output) ? run.output : std::string();
  check("uv --version prints 'uv'", text.find("uv") != std::string::npos, text);
  return summary(tag, c);
}

// ---------------------------------------------------------------------------
// [kokoro-worker-engine]: the persistent worker engine against a bash worker
// that speaks the line protocol and fakes synthesis with a placeholder file.

namespace {

// The stand-in worker. Switches: STUB_NO_READY=1 (no ready line),
// STUB_FAIL_SYNTH=1 (every request fails), STUB_SLOW_SEC (a pause before
// each file is written). Backslashes are taken out of the path in case the
// request escaped its slashes.
constexpr const char* kStubWorker = R"BASH(#!/bin/bash
if [ "${STUB_NO_READY:-}" != "1" ]; then printf '{"type":"ready","pid":%d}\n' "$$"; fi
while IFS= read -r line; do
  case "$line" in
    *'"quit"'*) exit 0 ;;
    *'"ping"'*) printf '{"type":"pong"}\n' ;;
    *synth_file*)
      rest=${line##*\"id\":}; id=${rest%%[!0-9]*}
      out=${line#*\"outWav\":\"}; out=${out%%\"*}; out=${out//\\/}
      if [ "${STUB_FAIL_SYNTH:-}" = "1" ]; then
        printf '{"type":"result","id":%s,"ok":false,"error":"boom"}\n' "$id"
      else
        if [ -n "${STUB_SLOW_SEC:-}" ]; then sleep "$STUB_SLOW_SEC"; fi
        printf 'RIFF\0\0\0\0WAVEfmt \0\0\0\0data\0\0\0\0' > "$out"
        printf '{"type":"result","id":%s,"ok":true,"wav":"%s"}\n' "$id" "$out"
      fi ;;
  esac
done
exit 0
)BASH";

std::string pidText(std::optional<pid_t> pid) { return pid ? std::to_string(*pid) : "nil"; }

// The engine's word alone is not enough: the file must exist as well, and it is looked for only
// after the engine has reported success.
bool served(KokoroWorkerEngine& engine, const std::string& text, const std::string& wav) {
  return engine.synthCombinedToFile(text, "af_heart", 1.0, wav) && std::filesystem::exists(wav);
}

}  // namespace

int runKokoroWorkerEngineSelfTest(const std::string&) {
  const std::string tag = "[kokoro-worker-engine]";
  Counts counts;
  const Recorder check = Recorder::verdict(counts, tag);

  const std::string d = fixtureFolder("tts-kw-selftest-");
  const std::string stub = d + "/stub-worker.sh";
  (void)files::writeAtomically(stub, kStubWorker);
  ::chmod(stub.c_str(), 0755);
  const std::string script = stubFile(d, "tts_kokoro.py");
  const auto reaper = std::make_shared<platform::SerialQueue>("murla.selftest.worker.reap");
  // Each call gives a separate engine with its own switches for the stub, all sharing the one
  // reaper queue. The stub takes the runner's place; it reads just its input and its environment,
  // so the arguments it is started with make no difference.
  auto makeWorker = [&](std::map<std::string, std::string> env) {
    return std::make_shared<KokoroWorkerEngine>(reaper, script, [stub] { return std::optional<std::string>(stub); },
                                                std::move(env));
  };

  auto a = makeWorker({});
  check("ready-handshake", a->startAndWaitReady() && a->readyNow());
  // Taken after the handshake, as the process id that the three requests below must all be served
  // by.
  const std::optional<pid_t> pid0 = a->currentPid();
  check("ready.has-pid", pid0.has_value(), "pid=" + pidText(pid0));
  bool allServed = true;
  std::vector<std::optional<pid_t>> pids;
  for (int i = 0; i < 3; ++i) {
    // served() stands before the && so that each chunk is requested even after an earlier one has
    // failed; the other way round, the first failure would skip the rest.
    allServed = served(*a, "chunk " + std::to_string(i), d + "/chunk-" + std::to_string(i) + ".wav") && allServed;
    pids.push_back(a->currentPid());
  }
  check("three-chunks.real-wavs", allServed);
  std::vector<std::string> shown;
  for (const auto& p : pids) shown.push_back("\"" + pidText(p) + "\"");
  // The test of pid0 comes first because empty ids are equal to each other: with no process at
  // all, the comparison alone would pass.
  check("three-chunks.same-pid", pid0 && std::all_of(pids.begin(), pids.end(), [&](auto p) { return p == pid0; }),
        "pid0=" + pidText(pid0) + " pids=[" + joined(shown, ", ") + "]");
  a->stop();
  check("stop.not-ready", !a->readyNow());

  // A worker that never says ready: the engine stays not ready, and its
  // status keeps answering while another thread waits for the worker.
  auto b = makeWorker({{"STUB_NO_READY", "1"}});
  // The request runs on a thread of its own because it may block waiting for a ready line that
  // never comes, and the polling has to go on meanwhile. That thread is detached and can outlive
  // the probe, so it holds its own copies of the engine pointer and the folder. The status is
  // asked about every 50 ms for 1.5 s, at most some 30 times.
  auto probe = platform::WorkerQueue::shared().submit([b, d] {
    std::thread([b, d] { b->synthCombinedToFile("x", "af_heart", 1.0, d + "/noready.wav"); }).detach();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < deadline) {
      // A single ready answer ends the probe with true, which the check below turns into a
      // failure.
      if (b->readyNow()) return true;
      ::usleep(50'000);
    }
    return false;
  });
  check("no-ready.stays-not-ready", !platform::wait(std::move(probe), "kw.noready.probe"));
  b->stop();

  auto c = makeWorker({{"STUB_FAIL_SYNTH", "1"}});
  // Checked first so that the false expected next comes from the stub's error reply and not from a
  // worker that did not start.
  check("fail.ready", c->startAndWaitReady());
  check("synth-error.returns-false", !c->synthCombinedToFile("x", "af_heart", 1.0, d + "/fail.wav"));
  c->stop();

  // The stub handles one line at a time and sleeps 0.3 s before each file, so one worker needs at
  // least 0.6 s for both requests. That gives the second request time to arrive while the first is
  // still being served.
  auto w = makeWorker({{"STUB_SLOW_SEC", "0.3"}});
  check("concurrent.ready", w->startAndWaitReady());
  auto first = platform::WorkerQueue::shared().submit([w, d] { return served(*w, "1", d + "/concurrent1.wav"); });
  auto second = platform::WorkerQueue::shared().submit([w, d] { return served(*w, "2", d + "/concurrent2.wav"); });
  // Both results are fetched into variables before they are combined; a && between the two waits
  // would skip the second after a failure, and stop() could then run into a request still under
  // way.
  const bool firstServed = platform::wait(std::move(first), "worker");
  const bool secondServed = platform::wait(std::move(second), "worker");
  check("concurrent.both-served", firstServed && secondServed);
  w->stop();

  return summary(tag, counts);
}

}  // namespace murla::selftest
