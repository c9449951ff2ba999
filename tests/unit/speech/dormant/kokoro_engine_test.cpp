// The dormant in-process Kokoro engine: the WAV header byte for byte (and as
// libsndfile reads it), the load state machine over packages that are
// missing, shipped, installed later, empty, unreadable or not files at all,
// the manifest rules, and the two self-test suites' verdicts with and
// without a shipped package.
#include "core/digest.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "platform/paths.h"
#include "speech/dormant/kokoro_engine.h"
#include "speech/dormant/kokoro_model_store.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <limits>

namespace murla::selftest {
// Declared here by hand, so the namespace and parameter types must agree with the definitions or
// the test program does not link. Both return 0 for a pass and 1 for a failure.
int runKokoroEngineSuite(const std::optional<std::string>& resources);
int runKokoroManifestGuard(const std::optional<std::string>& resources);
}  // namespace murla::selftest

namespace murla::speech {
namespace {

namespace fs = std::filesystem;
using test_support::writeFile;

// A base folder for the model store and a resources folder of its own, so
// that "shipped with the program" is whatever the test puts there.
class KokoroFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh id for each test keeps parallel runs and earlier leftovers from supplying a package
    // by accident.
    root_ = platform::tempDir() + "kokoro-engine-test-" + ids::uuid();
    fs::create_directories(base());
    fs::create_directories(resources());
  }
  void TearDown() override {
    std::error_code ignored;
    // Gives the owner access to the root folder again before it is deleted. Errors are swallowed
    // in both steps, so that cleaning up does not throw.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
  }
  std::string base() const { return root_ + "/base"; }
  std::string resources() const { return root_ + "/resources"; }
  // The place below the base folder where the store looks for a package installed by the user.
  // Nothing exists there until a test creates it.
  std::string installed() const { return base() + "/Murla/kokoro/Kokoro.mlpackage"; }
  // The place below the resources folder for a package shipped with the program; when both exist
  // this one is taken.
  std::string bundled() const { return resources() + "/kokoro-coreml/Kokoro.mlpackage"; }
  // Not created by the fixture, so its existence after a call would mean that the engine wrote
  // something.
  std::string out() const { return root_ + "/out.wav"; }

  std::string root_;
};

// The error synthesize threw; it must throw.
SynthError thrownBy(KokoroEngine& engine, const std::string& outPath) {
  // Other kinds of exception are not caught here and fail the test by themselves.
  try {
    engine.synthesize("hello", outPath);
  } catch (const SynthError& e) {
    return e;
  }
  // ADD_FAILURE rather than an assertion macro, because those return without a value and cannot be
  // used in a function that returns one. The error below merely satisfies the signature.
  ADD_FAILURE() << "synthesize returned normally";
  return SynthError::notReady("<returned>");
}

// ---------------------------------------------------------------- header

TEST(KokoroWavHeader, BytesAreExact) {
  struct Case {
    // Wider than the 32-bit fields of the header, so that the tests can also ask for sizes that do
    // not fit.
    std::int64_t pcmBytes;
    std::int64_t rate;
    const char* hex;
  };
  // The hex groups follow the header's fields, with numbers stored low byte first. For 48000 bytes
  // at 24000 Hz the data size is 0xBB80, written 80bb0000; the RIFF size is 36 more, 0xBBA4,
  // written a4bb0000; the byte rate is 24000 * 2, again 0xBB80. In the last row the RIFF size
  // reaches exactly 0xFFFFFFFF and the byte rate 0xFFFFFFFE.
  const Case cases[] = {
      {0, 24000,
       "52494646" "24000000" "57415645" "666d7420" "10000000" "0100" "0100" "c05d0000" "80bb0000" "0200" "1000"
       "64617461" "00000000"},
      {48000, KokoroEngine::sampleRate,
       "52494646" "a4bb0000" "57415645" "666d7420" "10000000" "0100" "0100" "c05d0000" "80bb0000" "0200" "1000"
       "64617461" "80bb0000"},
      {1, 22050,
       "52494646" "25000000" "57415645" "666d7420" "10000000" "0100" "0100" "22560000" "44ac0000" "0200" "1000"
       "64617461" "01000000"},
      // The largest sizes the 32-bit fields hold.
      {0xFFFFFFFFLL - 36, 0x7FFFFFFF,
       "52494646" "ffffffff" "57415645" "666d7420" "10000000" "0100" "0100" "ffffff7f" "feffffff" "0200" "1000"
       "64617461" "dbffffff"},
  };
  for (const Case& c : cases) {
    const auto header = KokoroEngine::wavHeader(c.pcmBytes, c.rate);
    ASSERT_TRUE(header) << c.pcmBytes;
    EXPECT_EQ(header->size(), 44u);
    EXPECT_EQ(digest::toHex(*header), c.hex) << c.pcmBytes << " at " << c.rate;
  }
  // Leaving out the rate must mean 24000.
  EXPECT_EQ(KokoroEngine::wavHeader(0), KokoroEngine::wavHeader(0, 24000));
}

TEST(KokoroWavHeader, SizesThatDoNotFitGiveNothing) {
  const std::int64_t max32 = std::numeric_limits<std::uint32_t>::max();
  // Each pair breaks one limit. A data size of max32 - 35 makes the RIFF size, 36 more, one too
  // large for 32 bits. A rate of max32 / 2 + 1 is 2147483648, whose doubled byte rate is 2^32. At
  // the 64-bit maximum even adding the 36 would overflow.
  for (auto [pcm, rate] : {std::pair<std::int64_t, std::int64_t>{-1, 24000},
                           {0, -1},
                           {max32 - 35, 24000},
                           {0, max32 / 2 + 1},
                           {std::numeric_limits<std::int64_t>::max(), 24000}})
    EXPECT_FALSE(KokoroEngine::wavHeader(pcm, rate)) << pcm << " at " << rate;
}

TEST(KokoroWavHeader, LibsndfileReadsTheSamplesBehindIt) {
  const std::string path = platform::tempDir() + "kokoro-header-" + ids::uuid() + ".wav";
  std::string samples;
  // A ramp from -12000 to 11950 in steps of 50, so both signs occur. The bytes are stored low byte
  // first by hand, which makes the file independent of the machine's own byte order.
  for (int i = 0; i < 480; ++i) {
    const auto v = static_cast<std::int16_t>(i * 50 - 12000);
    samples.push_back(static_cast<char>(v & 0xff));
    samples.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  // The header wants the size in bytes: 480 samples make 960, which the library must turn back
  // into 480 frames.
  writeFile(path, *KokoroEngine::wavHeader(static_cast<std::int64_t>(samples.size())) + samples);
  // Zeroed because libsndfile expects an empty format field when it opens a WAV for reading.
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  // With no open file to ask, a null handle gives the reason for the last failed open.
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.samplerate, KokoroEngine::sampleRate);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.frames, 480);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::vector<short> read(480);
  EXPECT_EQ(sf_readf_short(file, read.data(), 480), 480);
  // The first and last sample together would reveal a data start that is off by a byte, swapped
  // bytes or a wrong length.
  EXPECT_EQ(read[0], -12000);
  EXPECT_EQ(read[479], 479 * 50 - 12000);
  sf_close(file);
  fs::remove(path);
}

// ---------------------------------------------------------------- engine

TEST_F(KokoroFolders, WithoutAPackageTheEngineRefusesWithItsReason) {
  KokoroEngine engine(base(), resources());
  // Building the engine does not look for the package; that happens on loadIfNeeded, which
  // replaces this first reason.
  EXPECT_EQ(engine.state(), KokoroEngine::State::notReady("not yet loaded"));
  EXPECT_EQ(engine.loadIfNeeded(), KokoroEngine::State::notReady("model not installed"));
  EXPECT_FALSE(KokoroModelStore::isInstalled(base(), resources()));
  EXPECT_FALSE(KokoroModelStore::installedModelPackageURL(base()));
  const auto error = thrownBy(engine, out());
  EXPECT_EQ(error.kind(), SynthError::Kind::notReady);
  // The text is the state's reason behind a fixed beginning, while payload() gives the reason
  // alone.
  EXPECT_STREQ(error.what(), "Kokoro not ready: model not installed");
  EXPECT_FALSE(fs::exists(out()));
  EXPECT_FALSE(engine.model());
}

TEST_F(KokoroFolders, APackageInstalledLaterIsLoadedOnTheNextCall) {
  KokoroEngine engine(base(), resources());
  // A failed load is not final. The engine stays usable and looks for the package again on the
  // next call.
  EXPECT_TRUE(engine.loadIfNeeded().isNotReady());
  writeFile(installed(), "model bytes");
  EXPECT_EQ(engine.loadIfNeeded(), KokoroEngine::State::ready());
  ASSERT_TRUE(engine.model());
  EXPECT_EQ(engine.model()->packagePath, installed());
  // The form records whether the package was a single file or a folder; a folder is covered by the
  // test of the shipped package.
  EXPECT_EQ(engine.model()->form, KokoroModel::Form::file);

  // Loaded means checked, not able to speak: every call fails, the state
  // stays ready and no file appears.
  for (int i = 0; i < 2; ++i) {
    const auto error = thrownBy(engine, out());
    EXPECT_EQ(error, SynthError::inferenceUnimplemented());
    EXPECT_EQ(engine.state(), KokoroEngine::State::ready());
  }
  EXPECT_FALSE(fs::exists(out()));
  // Once ready, the package is not looked at again.
  fs::remove(installed());
  // A ready engine answers from its state, so removing the package afterwards does not bring it
  // back to not ready.
  EXPECT_EQ(engine.loadIfNeeded(), KokoroEngine::State::ready());
}

TEST_F(KokoroFolders, TheShippedPackageComesBeforeTheInstalledOne) {
  EXPECT_FALSE(KokoroModelStore::isInstalled(base(), resources()));
  writeFile(installed(), "installed");
  // Here the package is a folder, and a single file inside is enough for it not to count as empty.
  fs::create_directories(bundled());
  writeFile(bundled() + "/Manifest.json", "{}");
  EXPECT_EQ(KokoroModelStore::bundledModelPackageURL(resources()), bundled());
  EXPECT_EQ(KokoroModelStore::installedModelPackageURL(base()), installed());
  // Both packages exist at this point, so the result shows the order of preference and not mere
  // presence.
  EXPECT_EQ(KokoroModelStore::resolveModelPackageURL(base(), resources()), bundled());
  fs::remove(installed());
  // With the installed copy gone, the shipped one alone still counts as installed.
  EXPECT_TRUE(KokoroModelStore::isInstalled(base(), resources()));

  KokoroEngine engine(base(), resources());
  EXPECT_EQ(engine.loadIfNeeded(), KokoroEngine::State::ready());
  EXPECT_EQ(engine.model()->form, KokoroModel::Form::folder);
  EXPECT_EQ(thrownBy(engine, out()).kind(), SynthError::Kind::inferenceUnimplemented);
}

TEST_F(KokoroFolders, PackagesThatFailTheChecksGiveALoadFailedReason) {
  struct Case {
    const char* name;
    // Creates the faulty package at the path it is given, including the parent folders where the
    // call used does not make them.
    std::function<void(const std::string&)> make;
    // Null marks the case where the path counts as absent, so that no load failure is expected.
    const char* reasonPart;
  };
  const Case cases[] = {
      {"empty file", [](const std::string& p) { writeFile(p, ""); }, "empty package"},
      {"empty folder", [](const std::string& p) { fs::create_directories(p); }, "empty package folder"},
      // A pipe must not be opened: the load would wait for a writer for ever.
      {"named pipe",
       [](const std::string& p) {
         fs::create_directories(fs::path(p).parent_path());
         // An assertion in a lambda leaves just the lambda, not the test.
         ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
       },
       "neither a file nor a folder"},
      {"dangling link",
       [](const std::string& p) {
         fs::create_directories(fs::path(p).parent_path());
         // The target is not created, so following the link finds nothing even though the link
         // itself exists.
         fs::create_symlink(p + ".gone", p);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Clears the package of the case before. In the first round there is nothing to remove, which
    // is no error.
    fs::remove_all(base() + "/Murla", ignored);
    c.make(installed());
    // A new engine for each case, so no state or reason carries over from the one before.
    KokoroEngine engine(base(), resources());
    const auto state = engine.loadIfNeeded();
    if (!c.reasonPart) {
      // A link to nothing is no package at all.
      EXPECT_EQ(state, KokoroEngine::State::notReady("model not installed"));
      continue;
    }
    ASSERT_TRUE(state.isNotReady());
    EXPECT_EQ(state.reason().rfind("load failed: ", 0), 0u) << state.reason();
    EXPECT_NE(state.reason().find(c.reasonPart), std::string::npos) << state.reason();
    // The reason names the path as well, so the log shows which package was refused.
    EXPECT_NE(state.reason().find(installed()), std::string::npos) << state.reason();
    // synthesize passes on the same reason that the state holds, without wording of its own.
    EXPECT_EQ(thrownBy(engine, out()).payload(), state.reason());
  }
}

TEST_F(KokoroFolders, AnUnreadablePackageFailsAndLoadsOnceReadable) {
  // Permission bits do not stop root, so the open would succeed and the test would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  writeFile(installed(), "model");
  fs::permissions(installed(), fs::perms::none);
  KokoroEngine engine(base(), resources());
  const auto state = engine.loadIfNeeded();
  ASSERT_TRUE(state.isNotReady());
  // The whole text is fixed: the failed step, the path and the system's own message for the error.
  EXPECT_EQ(state.reason(), "load failed: open " + installed() + ": Permission denied");
  fs::permissions(installed(), fs::perms::owner_read);
  // The same engine recovers once the file can be read; no new one has to be built.
  EXPECT_EQ(engine.loadIfNeeded(), KokoroEngine::State::ready());
}

TEST_F(KokoroFolders, OverlappingCallsSeeSpeakingAndTheStateReturnsToReady) {
  writeFile(installed(), "model");
  KokoroEngine engine(base(), resources());
  ASSERT_EQ(engine.loadIfNeeded(), KokoroEngine::State::ready());
  // Many threads at once: every call fails, either because no inference
  // exists or because another call is inside; none returns, nothing else is
  // reported, and the engine ends ready.
  std::atomic<int> unexpected{0};
  std::vector<std::future<void>> calls;
  // 8 threads with 200 calls each give 1600 attempts. The async policy forces real threads; a
  // deferred call would run inside get(), one after the other, and nothing would overlap.
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      for (int n = 0; n < 200; ++n) {
        try {
          engine.synthesize("x", out());
          // Reached if synthesize returns normally, which counts as wrong here just like an
          // unknown error.
          ++unexpected;
        } catch (const SynthError& e) {
          const bool expected = e.kind() == SynthError::Kind::inferenceUnimplemented ||
                                e.payload() == "already speaking";
          // Counted in an atomic, so the threads share one number and the verdict is given once at
          // the end.
          if (!expected) ++unexpected;
        }
      }
    }));
  // get() waits for the thread and throws again whatever else escaped from it, which fails the
  // test.
  for (auto& c : calls) c.get();
  EXPECT_EQ(unexpected.load(), 0);
  // Checked after the last call has ended, since during the run the state may rightly be speaking.
  EXPECT_EQ(engine.state(), KokoroEngine::State::ready());
}

TEST(KokoroEngineValues, DescriptionsAndTextualStates) {
  EXPECT_STREQ(SynthError::inferenceUnimplemented().what(),
               "Kokoro inference not yet wired (model artifact gated, see docs/kokoro-coreml.md).");
  EXPECT_STREQ(SynthError::notReady("already speaking").what(), "Kokoro not ready: already speaking");
  // Errors of the same kind are still unequal when their reasons differ; the comparisons in the
  // tests above depend on this, and the states follow the same rule.
  EXPECT_NE(SynthError::notReady("a"), SynthError::notReady("b"));
  EXPECT_EQ(KokoroEngine::State::notReady("model not installed").describe(),
            "notReady(reason: \"model not installed\")");
  EXPECT_EQ(KokoroEngine::State::speaking().describe(), "speaking");
  EXPECT_NE(KokoroEngine::State::notReady("a"), KokoroEngine::State::notReady("b"));
}

// ---------------------------------------------------------------- suites

// Runs a suite in this process over the package shipped in `resources` and
// keeps what it wrote.
std::pair<int, std::string> runSuite(int (*suite)(const std::optional<std::string>&), const std::string& resources) {
  ::testing::internal::CaptureStderr();
  // The plain path turns into a filled optional, so the suite looks in the test's own resources
  // folder.
  const int status = suite(resources);
  // Ends the capture that was begun above. GoogleTest allows one stderr capture at a time, so it
  // must be over before a next call starts another.
  return {status, ::testing::internal::GetCapturedStderr()};
}

TEST_F(KokoroFolders, EngineSuitePassesWithAndWithoutAShippedPackage) {
  // The resources folder is still empty, so the suite runs its checks for a program without a
  // package.
  auto [status, lines] = runSuite(&selftest::runKokoroEngineSuite, resources());
  EXPECT_EQ(status, 0) << lines;
  EXPECT_NE(lines.find("[kokoro-engine] unbundled.synth.notReady-thrown: ok"), std::string::npos) << lines;
  EXPECT_NE(lines.find("[kokoro-engine] wav.header.data: ok"), std::string::npos) << lines;
  EXPECT_NE(lines.find("[kokoro-engine] all passed"), std::string::npos) << lines;

  // The suite looks at the folder anew on each run, so creating this file switches it to the
  // checks for a shipped package.
  writeFile(bundled(), "a model");
  // std::tie assigns to the two names bound above, which cannot be declared a second time in this
  // scope.
  std::tie(status, lines) = runSuite(&selftest::runKokoroEngineSuite, resources());
  EXPECT_EQ(status, 0) << lines;
  EXPECT_NE(lines.find("[kokoro-engine] bundled.resolves: ok"), std::string::npos) << lines;
  EXPECT_NE(lines.find("[kokoro-engine] bundled.synth.inference-stub: ok"), std::string::npos) << lines;

  // A shipped package that cannot be loaded fails the suite.
  fs::remove(bundled());
  // An empty file is still found as a package but fails the load, so the suite reports a failure
  // rather than falling back to the checks without a package.
  writeFile(bundled(), "");
  std::tie(status, lines) = runSuite(&selftest::runKokoroEngineSuite, resources());
  EXPECT_EQ(status, 1) << lines;
  EXPECT_NE(lines.find("[kokoro-engine] bundled.state.ready: FAIL (got notReady(reason: \"load failed: empty "
                       "package "),
            std::string::npos)
      << lines;
  // One faulty package makes two checks fail, the ready state among them.
  EXPECT_NE(lines.find("[kokoro-engine] 2 failed"), std::string::npos) << lines;
}

TEST_F(KokoroFolders, ManifestGuardRefusesAShippedPackageWithPlaceholderDigests) {
  auto [status, lines] = runSuite(&selftest::runKokoroManifestGuard, resources());
  EXPECT_EQ(status, 0);
  // Compared whole, so an additional line would fail the test. All-zero digests are accepted as
  // long as no package is shipped; it is the two together that the guard refuses.
  EXPECT_EQ(lines, "[kokoro-manifest-guard] ok (mlpackageBundled=false, zeroSha=true)\n");

  // Any file at this path is enough to count as shipped, since the text written here is no real
  // model.
  writeFile(bundled(), "a model");
  std::tie(status, lines) = runSuite(&selftest::runKokoroManifestGuard, resources());
  EXPECT_EQ(status, 1);
  // The line names the combination that was refused and what has to be updated before a package is
  // bundled, so a change of wording has to be made here as well.
  EXPECT_EQ(lines,
            "[kokoro-manifest-guard] FAIL: real .mlpackage shipped with all-zero KokoroManifest.shipped sha256s. "
            "Update vendor/UPDATE-KOKORO.md and KokoroManifest.shipped before bundling.\n");
}

}  // namespace
}  // namespace murla::speech
