// The model store's install against a real HTTP server on the loopback
// address, started inside the test and gone with it: verified packages are
// renamed into place with their manifest and exact progress; refusals,
// wrong or upper-case digests, bodies cut short, stalled or cancelled
// transfers, a busy folder and a full disk all leave an earlier package
// and its manifest as they were and no temporary file behind.
#include "core/digest.h"
#include "core/ids.h"
#include "core/json.h"
#include "platform/dispatch.h"
#include "platform/http_session.h"
#include "platform/paths.h"
#include "speech/dormant/kokoro_model_store.h"
#include "tests/unit/loopback_http.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>

#include <QHostAddress>
#include <QTcpServer>

#include <atomic>
#include <filesystem>
#include <mutex>

namespace murla::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::readFile;
using test_support::writeFile;

using test_support::bodyOf;
using test_support::LoopbackServer;
using test_support::Route;
using test_support::ScriptedSession;
// A power of two, so sizes written as 5 * MiB / 2 multiply first and stay whole: 5242880 / 2 =
// 2621440 bytes.
constexpr std::size_t MiB = 1 << 20;

// The single entry carries the same name that package() ends with. The digest goes in unchecked,
// so tests can pass a wrong or upper-case one.
KokoroManifest manifestFor(const std::string& digest) { return KokoroManifest{1, 24000, {{"Kokoro.mlpackage", digest}}}; }

// Each test works in a folder tree of its own. A typical test seeds it with installPrior(), runs a
// request() through installing(), which turns the thrown error into a value, and then compares
// what is on disk.
class KokoroInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The uuid keeps runs at the same time apart. No slash is put in between, so tempDir() has to
    // end in one.
    root_ = platform::tempDir() + "kokoro-install-test-" + ids::uuid();
    // Only the resources folder is made here. base() stays absent, so a test can tell whether an
    // install created it.
    fs::create_directories(root_ + "/resources");
  }
  void TearDown() override {
    // With an error code remove_all reports trouble instead of throwing, so a failed cleanup does
    // not turn into a test failure.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string base() const { return root_ + "/base"; }
  // The folder the store is expected to use below baseDir. It is also what an install locks and
  // what uninstall removes, while base() itself stays.
  std::string folder() const { return base() + "/Murla/kokoro"; }
  std::string package() const { return folder() + "/Kokoro.mlpackage"; }
  std::string manifestFile() const { return folder() + "/manifest.json"; }

  // What an earlier install left.
  void installPrior() {
    // The folder may not exist yet at this point, so this relies on writeFile to make the missing
    // parents.
    writeFile(package(), "the earlier model");
    // "old" is not the digest of the text above. These files only have to be recognisable, since
    // expectPriorUntouched() compares them byte for byte.
    writeFile(manifestFile(), R"({"sample_rate":24000,"sha256s":{"Kokoro.mlpackage":"old"},"version":1})");
  }
  void expectPriorUntouched() const {
    EXPECT_EQ(readFile(package()), "the earlier model");
    EXPECT_EQ(readFile(manifestFile()), R"({"sample_rate":24000,"sha256s":{"Kokoro.mlpackage":"old"},"version":1})");
    expectNoLeftovers();
  }
  void expectNoLeftovers() const {
    // symlink_status does not follow links, so even a dangling link left under one of these names
    // counts as a leftover.
    EXPECT_FALSE(fs::exists(fs::symlink_status(package() + ".tmp")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(package() + ".replaced")));
  }

  // Builds a complete request against this fixture's folders; tests then remove or replace single
  // fields. The progress callback holds `this`, so a request must not run on after the fixture is
  // gone.
  KokoroModelStore::InstallRequest request(const std::string& url, const std::string& digest) {
    KokoroModelStore::InstallRequest r;
    r.manifest = manifestFor(digest);
    r.downloadURL = url;
    r.baseDir = base();
    r.progress = [this](double p) {
      // The callback runs on whatever thread the install uses, so the list is only touched under
      // the lock.
      std::lock_guard guard(progressLock_);
      progress_.push_back(p);
    };
    return r;
  }
  // Returns a copy made under the lock, so a caller can compare it without holding anything.
  std::vector<double> progress() {
    std::lock_guard guard(progressLock_);
    return progress_;
  }

  // The error an install threw, or nothing when it succeeded.
  static std::optional<InstallError> installing(const KokoroModelStore::InstallRequest& r) {
    // Only InstallError becomes a value. Another exception type passes through and fails the test,
    // so an install cannot fail in an unexpected way unnoticed.
    try {
      KokoroModelStore::install(r);
    } catch (const InstallError& e) {
      return e;
    }
    return std::nullopt;
  }

  std::string root_;
  LoopbackServer server_;
  // Guards progress_, which the progress callback writes and progress() reads.
  std::mutex progressLock_;
  std::vector<double> progress_;
};

// ---------------------------------------------------------------- success

TEST_F(KokoroInstall, AVerifiedBodyReplacesThePackageWithExactProgress) {
  installPrior();
  // Two and a half MiB, so that the last progress step is a partial one.
  const std::string body = bodyOf(5 * MiB / 2);
  server_.route("/model", Route{.status = 200, .body = body});
  const KokoroModelStore::InstallRequest r = request(server_.url("/model"), digest::sha256Hex(body));
  // An empty result means the install succeeded, hence ASSERT_FALSE.
  ASSERT_FALSE(installing(r));
  EXPECT_EQ(readFile(package()), body);
  // One report for each full MiB and one at the end: 1048576 / 2621440 = 0.4, 2097152 / 2621440 =
  // 0.8, then 1.0. Comparing doubles exactly works because each is a single correctly rounded
  // division.
  EXPECT_EQ(progress(), (std::vector<double>{0.4, 0.8, 1.0}));
  auto written = KokoroManifest::fromJson(*json::parse(readFile(manifestFile())));
  ASSERT_TRUE(written) << written.message();
  // The manifest on disk has to read back equal to the requested one, not merely parse.
  EXPECT_EQ(*written, r.manifest);
  expectNoLeftovers();
  EXPECT_EQ(KokoroModelStore::installedModelPackageURL(base()), package());
}

TEST_F(KokoroInstall, WithoutALengthProgressCountsBytes) {
  const std::string body = bodyOf(3 * MiB / 2);
  Route r{.status = 200, .body = body};
  // Without an announced total there is nothing to divide by, so the callback gets byte counts
  // instead of fractions.
  r.announceLength = false;
  server_.route("/model", r);
  ASSERT_FALSE(installing(request(server_.url("/model"), digest::sha256Hex(body))));
  EXPECT_EQ(readFile(package()), body);
  // The first full MiB, then the whole body: 1048576 + 524288 = 1572864.
  EXPECT_EQ(progress(), (std::vector<double>{1048576.0, 1572864.0}));
}

TEST_F(KokoroInstall, RedirectsAreFollowedIntoAFreshFolder) {
  const std::string body = bodyOf(1000);
  server_.route("/moved", Route{.status = 302, .location = "/model"});
  server_.route("/model", Route{.status = 200, .body = body});
  // Makes sure the folder really is missing, so that the success below shows the install creates
  // it.
  ASSERT_FALSE(fs::exists(folder()));
  ASSERT_FALSE(installing(request(server_.url("/moved"), digest::sha256Hex(body))));
  EXPECT_EQ(readFile(package()), body);
  // One request for /moved and one for /model: the redirect is followed once and the body is not
  // fetched twice.
  EXPECT_EQ(server_.requests(), 2);
}

TEST_F(KokoroInstall, APackageFolderIsReplacedByTheDownloadedFile) {
  // Here the earlier package is a directory with contents. POSIX rename refuses to put a file over
  // a directory, so this replacement cannot be done by one plain rename as it can for a file.
  fs::create_directories(package() + "/Data");
  writeFile(package() + "/Manifest.json", "{}");
  const std::string body = bodyOf(4096);
  server_.route("/model", Route{.status = 200, .body = body});
  ASSERT_FALSE(installing(request(server_.url("/model"), digest::sha256Hex(body))));
  EXPECT_TRUE(fs::is_regular_file(package()));
  EXPECT_EQ(readFile(package()), body);
  expectNoLeftovers();
}

// ---------------------------------------------------------------- refusals

TEST_F(KokoroInstall, EveryFailedDownloadKeepsTheEarlierPackage) {
  const std::string body = bodyOf(2 * MiB);
  const std::string good = digest::sha256Hex(body);
  std::string upper = good;
  // toupper is undefined for negative values, hence the detour through unsigned char. The result
  // is the right digest in the wrong letter case.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string localCopy = root_ + "/local-copy";
  writeFile(localCopy, body);

  QTcpServer closed;
  // Port 0 lets the system choose a free port. Closing the server again leaves an address where a
  // connection is refused.
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  // The port has to be read before close(), because a server that no longer listens reports 0.
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.serverPort()) + "/model";
  closed.close();

  Route truncated{.status = 200, .body = body};
  // Sends 1572864 of 2097152 bytes, so the failure comes after part of the body has already
  // arrived.
  truncated.sendOnly = MiB + MiB / 2;
  server_.route("/truncated", truncated);
  server_.route("/model", Route{.status = 200, .body = body});
  server_.route("/gone", Route{.status = 404, .body = "not here"});
  server_.route("/broken", Route{.status = 500, .body = ""});

  struct Case {
    const char* name;
    std::string url;
    std::string digest;
    InstallError::Kind kind;
    std::string payload;  // empty: not compared
    std::string description;
  };
  // The kinds separate three stages: download when no usable answer came, transfer when a body
  // broke off on its way, shaMismatch when it arrived whole but has another digest.
  const Case cases[] = {
      {"not found", server_.url("/gone"), good, InstallError::Kind::download, "HTTP 404",
       "Couldn't download the Kokoro voice model: HTTP 404"},
      {"server error", server_.url("/broken"), good, InstallError::Kind::download, "HTTP 500",
       "Couldn't download the Kokoro voice model: HTTP 500"},
      {"wrong digest", server_.url("/model"), digest::sha256Hex("another model"), InstallError::Kind::shaMismatch,
       digest::sha256Hex("another model"), "Downloaded model failed integrity check. Retry."},
      {"upper-case digest", server_.url("/model"), upper, InstallError::Kind::shaMismatch, upper,
       "Downloaded model failed integrity check. Retry."},
      {"body cut short", server_.url("/truncated"), good, InstallError::Kind::transfer, "", ""},
      {"nobody listening", refused, good, InstallError::Kind::download, "", ""},
      // A file address is no HTTP answer: refused before its bytes are read.
      {"not HTTP", "file://" + localCopy, good, InstallError::Kind::download, "HTTP -1",
       "Couldn't download the Kokoro voice model: HTTP -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh for each case, so damage done by one case is not blamed on the next.
    installPrior();
    const auto error = installing(request(c.url, c.digest));
    // Ends the whole test when an install wrongly succeeds, since the lines below read through the
    // error.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind) << error->what();
    if (!c.payload.empty()) {
      EXPECT_EQ(error->payload(), c.payload);
    }
    if (!c.description.empty()) {
      EXPECT_EQ(error->description(), c.description);
    }
    if (c.kind == InstallError::Kind::shaMismatch) {
      // got() is the digest of the bytes received. In the upper-case row it differs from the
      // expected one only in letter case, which shows that the comparison is case-sensitive.
      EXPECT_EQ(error->got(), good);
    }
    // No one asked for a stop here, so a network failure must not pass for a cancel.
    EXPECT_FALSE(error->cancelled());
    EXPECT_NE(std::string(error->what()), "");
    expectPriorUntouched();
  }
}

TEST_F(KokoroInstall, NothingIsFetchedOrCreatedWithoutAnAddressOrADigest) {
  KokoroModelStore::InstallRequest noUrl = request("", digest::sha256Hex("x"));
  // request() always fills in an address, so it has to be taken out again to get a request that
  // has none.
  noUrl.downloadURL.reset();
  auto error = installing(noUrl);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, InstallError::noDownloadURL());
  EXPECT_STREQ(error->what(), "Kokoro voice isn't available yet, no download URL is configured.");

  server_.route("/model", Route{.status = 200, .body = "x"});
  KokoroModelStore::InstallRequest noDigest = request(server_.url("/model"), "");
  // Removes the package's entry altogether, which is why both sides of the error below read
  // "<missing>".
  noDigest.manifest.sha256s.clear();
  error = installing(noDigest);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, InstallError::shaMismatch("<missing>", "<missing>"));
  // The route would have answered. No request and no base folder show that both checks come before
  // the network and the disk are touched.
  EXPECT_EQ(server_.requests(), 0);
  EXPECT_FALSE(fs::exists(base()));

  // The shipped defaults: no address.
  KokoroModelStore::InstallRequest shipped;
  shipped.baseDir = base();
  EXPECT_EQ(installing(shipped), InstallError::noDownloadURL());
}

TEST_F(KokoroInstall, ACancelFromAnotherThreadEndsTheTransferPromptly) {
  installPrior();
  const std::string body = bodyOf(3 * MiB);
  Route slow{.status = 200, .body = body};
  // The server stops half a MiB after the first progress mark, so a progress report is certain to
  // come before the transfer hangs.
  slow.sendOnly = MiB + MiB / 2;
  slow.hold = true;
  server_.route("/slow", slow);

  std::stop_source stop;
  std::atomic<bool> progressed{false};
  KokoroModelStore::InstallRequest r = request(server_.url("/slow"), digest::sha256Hex(body));
  r.stop = stop.get_token();
  // Replaces the fixture's recorder with a flag. It is atomic because the worker sets it while
  // this thread reads it.
  r.progress = [&](double) { progressed = true; };
  // The install has to run on a worker, because this thread must keep its loop turning for the
  // server to answer.
  auto done = platform::WorkerQueue::shared().submit([r] { return installing(r); });

  // The server answers on this thread; the stop comes from here too.
  // The server holds the rest of the body for ever: only the stop ends it.
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] {
    // Waiting for progress makes the stop hit a transfer under way, not one that has yet to begin.
    // The second condition asks only once.
    if (progressed && !stop.stop_requested()) stop.request_stop();
    return done.wait_for(0s) == std::future_status::ready;
  }));
  const auto error = done.get();
  ASSERT_TRUE(error);
  // A cancel shares its kind with a broken transfer; only cancelled() tells the two apart.
  EXPECT_EQ(error->kind(), InstallError::Kind::transfer) << error->what();
  EXPECT_TRUE(error->cancelled());
  expectPriorUntouched();
}

TEST_F(KokoroInstall, AStalledTransferFailsAfterTheIdleTime) {
  installPrior();
  const std::string body = bodyOf(MiB);
  Route stalled{.status = 200, .body = body};
  stalled.sendOnly = 1000;
  stalled.hold = true;
  server_.route("/stalled", stalled);
  // The idle time is to run out after the first bytes. On a busy machine
  // the server (answering on this thread, inside the transfer's own loop)
  // can take longer than a short idle time to send the head, and that is a
  // request that failed, not a stalled body: tried again with a longer one.
  std::optional<InstallError> error;
  // Declared outside the loop because the expected message below names the limit of the last
  // attempt, such as "no data arrived for 300 ms".
  std::chrono::milliseconds idle{};
  for (const std::chrono::milliseconds limit : {300ms, 2000ms, 10000ms}) {
    idle = limit;
    // The request keeps only a pointer to this session, so the session has to live until
    // installing() returns.
    platform::QtHttpSession impatient(limit);
    KokoroModelStore::InstallRequest r = request(server_.url("/stalled"), digest::sha256Hex(body));
    r.session = &impatient;
    error = installing(r);  // the server holds the rest for ever
    ASSERT_TRUE(error);
    // Any kind but download settles the matter. If all three limits end in download, the check
    // after the loop fails.
    if (error->kind() != InstallError::Kind::download) break;
  }
  EXPECT_EQ(error->kind(), InstallError::Kind::transfer) << error->what();
  EXPECT_FALSE(error->cancelled());
  EXPECT_EQ(error->payload(), "no data arrived for " + std::to_string(idle.count()) + " ms");
  expectPriorUntouched();
}

TEST_F(KokoroInstall, ASecondInstallIntoABusyFolderFailsAtOnce) {
  installPrior();
  server_.route("/model", Route{.status = 200, .body = "x"});
  // The lock is on the folder itself. flock belongs to the open file description, so this separate
  // open conflicts with the store's even within one process.
  auto held = files::open(folder(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(held);
  // LOCK_NB makes the setup fail at once instead of hanging if something else holds the folder.
  ASSERT_EQ(::flock(held->get(), LOCK_EX | LOCK_NB), 0);
  const auto error = installing(request(server_.url("/model"), digest::sha256Hex("x")));
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, InstallError::write("another install into " + folder() + " is running"));
  // No request was made, so the lock is tried before the download starts.
  EXPECT_EQ(server_.requests(), 0);
  expectPriorUntouched();
  // Giving up the descriptor releases the lock, and the same request then goes through, so a busy
  // folder is no lasting state.
  held->reset();
  EXPECT_FALSE(installing(request(server_.url("/model"), digest::sha256Hex("x"))));
  EXPECT_EQ(readFile(package()), "x");
}

TEST_F(KokoroInstall, AFullDiskKeepsTheEarlierPackage) {
  installPrior();
  const std::string body = bodyOf(3 * MiB);
  const std::string expected = digest::sha256Hex(body);
  const std::string base = this->base();
  // A file size limit plays the part of the full disk. The outcome comes back as a number: 10 for
  // an install that succeeded, 11 for the wrong kind, 12 for a message without the system's error
  // text, 0 when all is as expected.
  const int status = test_support::runWithFileSizeLimit(2 * MiB, [&] {
    ScriptedSession session;
    session.head = {200, static_cast<std::int64_t>(body.size()), {}};
    // Makes eleven pieces, the last one shorter. Six come to 1800000 bytes and seven to 2100000,
    // so the limit of 2097152 falls inside the seventh piece and not on a boundary.
    for (std::size_t at = 0; at < body.size(); at += 300000) session.pieces.push_back(body.substr(at, 300000));
    KokoroModelStore::InstallRequest r;
    r.manifest = manifestFor(expected);
    r.downloadURL = "https://models.example/kokoro";
    r.session = &session;
    r.baseDir = base;
    const auto error = installing(r);
    if (!error) return 10;
    if (error->kind() != InstallError::Kind::write) return 11;
    if (error->payload().find("File too large") == std::string::npos) return 12;
    return 0;
  });
  EXPECT_EQ(status, 0);
  expectPriorUntouched();
}

TEST_F(KokoroInstall, UninstallRemovesTheFolderAndNeverTheShippedPackage) {
  KokoroModelStore::uninstall(base());  // nothing there: nothing happens
  installPrior();
  const std::string shipped = root_ + "/resources/kokoro-coreml/Kokoro.mlpackage";
  writeFile(shipped, "shipped");
  // Confirms that the store takes this file for the bundled package; otherwise its survival below
  // would prove nothing.
  ASSERT_EQ(KokoroModelStore::bundledModelPackageURL(root_ + "/resources"), shipped);
  KokoroModelStore::uninstall(base());
  EXPECT_FALSE(fs::exists(folder()));
  // Only the kokoro folder goes; the base folder above it is not the store's to remove.
  EXPECT_TRUE(fs::exists(base()));
  EXPECT_EQ(readFile(shipped), "shipped");
}

// ---------------------------------------------------------------- manifest

TEST(KokoroManifestRules, ShippedIsAPlaceholder) {
  const KokoroManifest& m = KokoroManifest::shipped();
  EXPECT_EQ(m.version, 0);
  EXPECT_EQ(m.sampleRate, 24000);
  EXPECT_EQ(m.modelSha256(), std::string(64, '0'));
  EXPECT_EQ(m.sha256s.size(), 1u);
  // No address, version 0 and the zero digest each rule out production on their own, as the table
  // in the next test shows.
  EXPECT_FALSE(KokoroManifest::shippedDownloadURL());
  EXPECT_FALSE(KokoroManifest::isProductionReady());
}

TEST(KokoroManifestRules, ProductionReadyNeedsHttpsAVersionAndARealDigest) {
  const std::string real = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  // An absent digest leaves the map without an entry, while a present one is stored as given,
  // however malformed.
  auto manifest = [](std::int64_t version, std::optional<std::string> digest) {
    KokoroManifest m{version, 24000, {}};
    if (digest) m.sha256s[KokoroManifest::packageName] = *digest;
    return m;
  };
  struct Case {
    const char* name;
    KokoroManifest m;
    std::optional<std::string> url;
    bool ready;
  };
  // Each refused row differs from the first in one respect only, so a failure points at a single
  // rule. The scheme has to be lower-case https exactly.
  const Case cases[] = {
      {"all good", manifest(1, real), "https://models.example/kokoro", true},
      {"no url", manifest(1, real), std::nullopt, false},
      {"http", manifest(1, real), "http://models.example/kokoro", false},
      {"scheme in capitals", manifest(1, real), "HTTPS://models.example/kokoro", false},
      {"no scheme", manifest(1, real), "models.example/kokoro", false},
      {"version 0", manifest(0, real), "https://models.example/kokoro", false},
      {"no package entry", manifest(1, std::nullopt), "https://models.example/kokoro", false},
      {"digest 0", manifest(1, "0"), "https://models.example/kokoro", false},
      {"64 zeros", manifest(1, std::string(64, '0')), "https://models.example/kokoro", false},
      // Digests no download could ever match.
      {"empty digest", manifest(1, ""), "https://models.example/kokoro", false},
      {"upper case", manifest(1, "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"),
       "https://models.example/kokoro", false},
      {"too short", manifest(1, real.substr(1)), "https://models.example/kokoro", false},
  };
  for (const Case& c : cases) EXPECT_EQ(KokoroManifest::productionReady(c.m, c.url), c.ready) << c.name;
}

TEST(KokoroManifestRules, ZeroDigestIsExactlySixtyFourZeros) {
  EXPECT_TRUE(KokoroManifest::isZeroDigest(std::string(64, '0')));
  // One zero too few, one too many, a last character of 1, a letter O in place of a zero, and
  // nothing at all.
  for (const std::string& d : {std::string(63, '0'), std::string(65, '0'), std::string(63, '0') + "1",
                               std::string(63, '0') + "O", std::string()})
    EXPECT_FALSE(KokoroManifest::isZeroDigest(d)) << d;
}

TEST(KokoroManifestRules, JsonRoundTripAndRequiredKeys) {
  const KokoroManifest m{3, 22050, {{"Kokoro.mlpackage", "ab"}, {"voices.bin", "cd"}}};
  const Json j = m.toJson();
  // The keys come out in alphabetical order, so the text is the same each time and can be compared
  // whole.
  EXPECT_EQ(*json::compact(j),
            R"({"sample_rate":22050,"sha256s":{"Kokoro.mlpackage":"ab","voices.bin":"cd"},"version":3})");
  auto back = KokoroManifest::fromJson(j);
  ASSERT_TRUE(back) << back.message();
  EXPECT_EQ(*back, m);

  // Each text is valid JSON, so the refusal comes from fromJson: a required key missing, a version
  // that is a fraction or a string, a digest that is a number, a list in place of the map, and a
  // list at the top.
  for (const char* bad : {R"({"sample_rate":1,"sha256s":{}})", R"({"version":1,"sha256s":{}})",
                          R"({"version":1,"sample_rate":1})", R"({"version":1.5,"sample_rate":1,"sha256s":{}})",
                          R"({"version":"1","sample_rate":1,"sha256s":{}})",
                          R"({"version":1,"sample_rate":1,"sha256s":{"a":1}})",
                          R"({"version":1,"sample_rate":1,"sha256s":[]})", R"([1])"}) {
    auto parsed = KokoroManifest::fromJson(*json::parse(bad));
    EXPECT_FALSE(parsed) << bad;
    EXPECT_NE(parsed.message().find("manifest"), std::string::npos) << bad;
  }
  // An empty map is still a valid manifest. The missing digest only shows in modelSha256(), and it
  // is install that refuses it.
  auto noDigest = KokoroManifest::fromJson(*json::parse(R"({"version":1,"sample_rate":1,"sha256s":{}})"));
  ASSERT_TRUE(noDigest);
  EXPECT_FALSE(noDigest->modelSha256());
}

}  // namespace
}  // namespace murla::speech
