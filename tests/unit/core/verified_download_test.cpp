// Verified downloads against a loopback server: a file replaces the target
// only with the pinned digest, an allowed final address and a size inside
// its bounds; every refusal, a full disk, too little space and a cancel
// leave the target as it was and no temporary file behind.
#include "core/digest.h"
#include "core/ids.h"
#include "core/verified_download.h"
#include "platform/paths.h"
#include "tests/unit/loopback_http.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace murla::download {
namespace {

namespace fs = std::filesystem;
using test_support::bodyOf;
using test_support::LoopbackServer;
using test_support::readFile;
using test_support::Route;
using test_support::writeFile;
constexpr std::int64_t MiB = 1 << 20;

// Each test gets a private root folder, a loopback server and a record of progress calls. The root
// is only named in SetUp; writeFile or the install itself creates it, which lets a test check that
// nothing was created.
class VerifiedDownload : public ::testing::Test {
 protected:
  void SetUp() override { root_ = platform::tempDir() + "verified-download-" + ids::uuid(); }
  void TearDown() override {
    // The error_code form reports a failed removal without throwing from the teardown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string target() const { return root_ + "/models/model.bin"; }

  // Builds a request that passes for `body`; tests then tighten or break one check at a time. The
  // progress callback holds `this`, so the request must not outlive the fixture.
  Request request(const std::string& path, const std::string& body) {
    Request r;
    r.url = server_.url(path);
    r.target = target();
    r.checks.algorithm = digest::Algorithm::sha1;
    r.checks.digestHex = digest::sha1Hex(body);
    r.progress = [this](std::int64_t written, std::int64_t expected) { progress_.emplace_back(written, expected); };
    return r;
  }

  void expectEarlierModelKept() const {
    EXPECT_EQ(readFile(target()), "the working model");
    // symlink_status does not follow links, so even a dangling link left at the temporary path
    // counts as a leftover.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tempPathFor(target()))));
  }

  std::string root_;
  LoopbackServer server_;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress_;
};

TEST_F(VerifiedDownload, ASha1VerifiedBodyReplacesTheTargetWithProgress) {
  writeFile(target(), "the working model");
  // 2.5 MiB is 2621440 bytes. It lies inside the 2 to 3 MiB bounds set below and ends on half a
  // step, which brings out the last progress call.
  const std::string body = bodyOf(5 * MiB / 2);
  server_.route("/model", Route{.status = 200, .body = body});
  Request r = request("/model", body);
  r.checks.requireOk = true;
  r.checks.minBytes = 2 * MiB;
  r.checks.maxBytes = 3 * MiB;
  // install returns a failure or nothing, so an empty result means success.
  ASSERT_FALSE(install(r));
  EXPECT_EQ(readFile(target()), body);
  const std::int64_t size = static_cast<std::int64_t>(body.size());
  // Progress comes at each full MiB and once at the end: 1048576, 2097152, then 2621440, each with
  // the announced size beside it.
  EXPECT_EQ(progress_, (std::vector<std::pair<std::int64_t, std::int64_t>>{{MiB, size}, {2 * MiB, size}, {size, size}}));
  EXPECT_FALSE(fs::exists(tempPathFor(target())));
}

// The models folder and the model in it are this user's alone, whatever
// the umask.
TEST_F(VerifiedDownload, TheFolderAndTheModelArePrivateUnderAnyUmask) {
  const std::string body = bodyOf(1000);
  server_.route("/model", Route{.status = 200, .body = body});
  // A umask of 0 strips no bits, so private modes can come only from the code that creates the
  // files. The old mask goes back before any assertion, because a failed ASSERT returns at once
  // and would leave 0 in force for later tests.
  const mode_t old = ::umask(0);
  const auto failed = install(request("/model", body));
  ::umask(old);
  ASSERT_FALSE(failed) << failed->message;
  struct stat st {};
  for (const auto& [path, mode] : {std::pair{root_, 0700u}, {root_ + "/models", 0700u}, {target(), 0600u}}) {
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask 07777 also covers the set-id and sticky bits, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
}

TEST_F(VerifiedDownload, ATemporaryFileLeftByAKilledRunIsReplaced) {
  // The old bytes must be discarded and not appended to, or the file would no longer be the body
  // the digest was made from.
  writeFile(tempPathFor(target()), "half of an earlier download");
  const std::string body = bodyOf(1000);
  server_.route("/model", Route{.status = 200, .body = body});
  ASSERT_FALSE(install(request("/model", body)));
  EXPECT_EQ(readFile(target()), body);
  EXPECT_FALSE(fs::exists(tempPathFor(target())));
}

TEST_F(VerifiedDownload, EveryRefusalKeepsTheWorkingModel) {
  const std::string body = bodyOf(2 * MiB);
  Route truncated{.status = 200, .body = body};
  // The server stops after 1048593 bytes of the 2097152 it announced, so the transfer breaks past
  // the first MiB, when there is already a partial file to clear away.
  truncated.sendOnly = MiB + 17;
  Route unannounced{.status = 200, .body = body};
  // With no announced length the bounds cannot be checked up front. They act on the bytes
  // received, which is why these cases end as tooLarge or tooSmall and not as refused.
  unannounced.announceLength = false;
  Route shortUnannounced{.status = 200, .body = body.substr(0, MiB)};
  shortUnannounced.announceLength = false;
  server_.route("/model", Route{.status = 200, .body = body});
  server_.route("/gone", Route{.status = 404, .body = "not here"});
  server_.route("/partial", Route{.status = 203, .body = body});
  server_.route("/truncated", truncated);
  server_.route("/unannounced", unannounced);
  server_.route("/short-unannounced", shortUnannounced);
  server_.route("/elsewhere", Route{.status = 302, .location = "/model"});

  struct Case {
    const char* name;
    const char* path;
    std::function<void(Request&)> adjust;
    Failure::Kind kind;
    std::string message;  // empty: not compared
  };
  // Each row breaks one condition of a request that is otherwise good. An announced size outside
  // the bounds is refused with the size in the message: 2 MiB appears as 2097152 bytes against a
  // maximum of 1 MiB. For "/elsewhere" the address judged is the one after the redirect, "/model",
  // which the callback rejects.
  const Case cases[] = {
      {"not found", "/gone", {}, Failure::Kind::refused, "HTTP 404"},
      {"not exactly 200", "/partial", [](Request& r) { r.checks.requireOk = true; }, Failure::Kind::refused,
       "HTTP 203"},
      {"body cut short", "/truncated", {}, Failure::Kind::transfer, ""},
      {"wrong digest", "/model", [](Request& r) { r.checks.digestHex = digest::sha1Hex("another model"); },
       Failure::Kind::digest, ""},
      {"announced size too large", "/model", [](Request& r) { r.checks.maxBytes = MiB; }, Failure::Kind::refused,
       "the server offers 2097152 bytes, not the expected file's size"},
      {"announced size too small", "/model", [](Request& r) { r.checks.minBytes = 3 * MiB; },
       Failure::Kind::refused, ""},
      {"unannounced body too large", "/unannounced", [](Request& r) { r.checks.maxBytes = MiB + MiB / 2; },
       Failure::Kind::tooLarge, ""},
      {"unannounced body too small", "/short-unannounced", [](Request& r) { r.checks.minBytes = 2 * MiB; },
       Failure::Kind::tooSmall, "the body ended after 1048576 bytes"},
      {"final address refused", "/elsewhere",
       [](Request& r) { r.checks.acceptFinalUrl = [](const std::string& url) { return url.find("/model") == std::string::npos; }; },
       Failure::Kind::refused, ""},
      {"no room", "/model", [](Request& r) { r.freeSpace = [](const std::string&) { return std::optional<std::int64_t>(MiB); }; },
       Failure::Kind::noSpace, ""},
      {"full disk", "/model",
       [](Request& r) {
         // The counter is shared because std::function may copy the callback, and copies must go
         // on counting together. Writes pass through until 1 MiB is reached and then fail with
         // ENOSPC, so the disk fills up midway through the body.
         auto written = std::make_shared<std::int64_t>(0);
         r.write = [written](int fd, std::string_view bytes, const std::string& path) {
           if (*written >= MiB) return Status::fromErrno(ENOSPC, "write", path);
           *written += static_cast<std::int64_t>(bytes.size());
           return files::writeAll(fd, bytes, path);
         };
       },
       Failure::Kind::write, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the earlier model on each round, so one case cannot hide damage done by another.
    writeFile(target(), "the working model");
    Request r = request(c.path, body);
    // Rows with {} hold an empty std::function, and calling that would throw.
    if (c.adjust) c.adjust(r);
    const auto failed = install(r);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, c.kind) << failed->message;
    if (!c.message.empty()) {
      EXPECT_EQ(failed->message, c.message);
    }
    if (c.kind == Failure::Kind::digest) {
      // The failure carries the digest of what arrived, not the one asked for, so the caller can
      // report both.
      EXPECT_EQ(failed->gotDigest, digest::sha1Hex(body));
    }
    expectEarlierModelKept();
  }
}

TEST_F(VerifiedDownload, ANoSpaceRefusalNamesBothSizes) {
  const std::string body = bodyOf(3 * MiB);
  server_.route("/model", Route{.status = 200, .body = body});
  Request r = request("/model", body);
  // 2 MiB free against an announced 3 MiB refuses the download. The message names the target's
  // folder and gives both sizes in MiB.
  r.freeSpace = [](const std::string&) { return std::optional<std::int64_t>(2 * MiB); };
  const auto failed = install(r);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "not enough free space in " + root_ + "/models: the download needs 3 MiB, 2 MiB are free");
  // There was no earlier model here, so a refusal must leave the path empty and not put a partial
  // file there.
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(fs::exists(tempPathFor(target())));
}

TEST_F(VerifiedDownload, ACancelBeforeTheStartSendsNothing) {
  server_.route("/model", Route{.status = 200, .body = "x"});
  Request r = request("/model", "x");
  std::stop_source stop;
  // The stop is requested before install runs, so it has to be checked ahead of the first request
  // and before the folder is made.
  stop.request_stop();
  r.stop = stop.get_token();
  const auto failed = install(r);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, Failure::Kind::cancelled);
  EXPECT_EQ(server_.requests(), 0);
  EXPECT_FALSE(fs::exists(root_ + "/models"));
}

TEST_F(VerifiedDownload, AFolderInTheWayIsNeverReplaced) {
  fs::create_directories(target() + "/inside");
  writeFile(target() + "/inside/keep", "mine");
  const std::string body = bodyOf(4096);
  server_.route("/model", Route{.status = 200, .body = body});
  // The body passes its digest, so the failure comes from the folder standing at the target. A
  // file cannot be renamed over a folder, and the folder's content must not be cleared to make
  // room.
  const auto failed = install(request("/model", body));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, Failure::Kind::write);
  EXPECT_EQ(readFile(target() + "/inside/keep"), "mine");
  EXPECT_FALSE(fs::exists(tempPathFor(target())));
}

}  // namespace
}  // namespace murla::download
