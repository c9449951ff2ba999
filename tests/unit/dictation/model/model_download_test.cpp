// The dictation model's download against a loopback server: a verified file
// becomes the model; a 404, a body cut short, a wrong digest, a cancel
// midway and a full disk keep the working model and leave no temporary file;
// only https addresses (and this machine) are fetched from.
#include "dictation/model/model_download.h"

#include "core/digest.h"
#include "core/ids.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "tests/unit/loopback_http.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace murla::dictation {
namespace {

namespace fs = std::filesystem;
using test_support::bodyOf;
using test_support::LoopbackServer;
using test_support::readFile;
using test_support::Route;
using test_support::writeFile;
constexpr std::size_t MiB = 1 << 20;

// Each test gets a directory of its own under a fresh uuid, so runs side by side cannot see each
// other's model or temporary file. The 3 MiB body is both what the server sends and what the
// digest is taken from.
class ModelDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::tempDir() + "model-download-" + ids::uuid();
    body_ = bodyOf(3 * MiB);
  }
  // The error_code overload does not throw, so a failed removal cannot upset the test's own
  // result.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string model() const { return root_ + "/models/ggml-small.en.bin"; }

  // The real model's checks, scaled to a test body.
  ModelDownloader::Request request(const std::string& path) {
    ModelDownloader::Request r;
    r.url = server_.url(path);
    r.target = model();
    // The digest matches the body, and its 3 MiB lie between the limits of 2 and 4 MiB, so an
    // unaltered request passes and each failure case has to break something itself.
    r.checks.digestHex = digest::sha1Hex(body_);
    r.checks.minBytes = 2 * MiB;
    r.checks.maxBytes = 4 * MiB;
    return r;
  }
  void expectWorkingModelKept() {
    EXPECT_EQ(readFile(model()), "a working model");
    // symlink_status looks at the name itself without following it, so even a dangling link left
    // there would count as a leftover.
    EXPECT_FALSE(fs::exists(fs::symlink_status(model() + ".tmp")));
  }

  std::string root_;
  std::string body_;
  LoopbackServer server_;
};

TEST_F(ModelDownload, AVerifiedFileBecomesTheModel) {
  // A model is already in place, so success has to replace a file and not merely create one.
  writeFile(model(), "a working model");
  // The request goes to an address that only redirects, so the download must follow the 302 to
  // reach the body.
  server_.route("/moved", Route{.status = 302, .location = "/model"});
  server_.route("/model", Route{.status = 200, .body = body_});
  std::int64_t lastWritten = 0;
  const auto failed = ModelDownloader::run(
      request("/moved"), [&](std::int64_t written, std::int64_t) { lastWritten = written; }, {});
  ASSERT_FALSE(failed) << failed->message;
  EXPECT_EQ(readFile(model()), body_);
  EXPECT_EQ(lastWritten, static_cast<std::int64_t>(body_.size()));
  EXPECT_FALSE(fs::exists(model() + ".tmp"));
}

TEST_F(ModelDownload, EveryFailureKeepsTheWorkingModel) {
  Route truncated{.status = 200, .body = body_};
  // 1,048,581 of 3,145,728 bytes: enough to have begun the file, too few to finish it.
  truncated.sendOnly = MiB + 5;
  server_.route("/gone", Route{.status = 404, .body = "no"});
  server_.route("/truncated", truncated);
  server_.route("/model", Route{.status = 200, .body = body_});
  struct Case {
    const char* name;
    std::string url;
    std::function<void(ModelDownloader::Request&)> adjust;
    ModelDownloadError::Kind kind;
    std::string message;  // empty: not compared
  };
  const Case cases[] = {
      {"404", server_.url("/gone"), {}, ModelDownloadError::Kind::refused,
       "Couldn't download the dictation model: HTTP 404"},
      {"truncated", server_.url("/truncated"), {}, ModelDownloadError::Kind::failed, ""},
      {"wrong digest", server_.url("/model"),
       [](ModelDownloader::Request& r) { r.checks.digestHex = digest::sha1Hex("something else"); },
       ModelDownloadError::Kind::refused, "Couldn't download the dictation model: the file is not the expected model"},
      {"full disk", server_.url("/model"),
       [](ModelDownloader::Request& r) {
         // The count is shared because copying the callable would otherwise copy the number, and
         // each copy would count from 0.
         auto written = std::make_shared<std::size_t>(0);
         r.write = [written](int fd, std::string_view bytes, const std::string& path) {
           // Refuses the piece that would take the total past 2 MiB. Earlier pieces are really
           // written, so the failure comes with a partly filled temporary file to clear away.
           if (*written + bytes.size() > 2 * MiB) return Status::fromErrno(ENOSPC, "write", path);
           *written += bytes.size();
           return files::writeAll(fd, bytes, path);
         };
       },
       ModelDownloadError::Kind::failed, ""},
      {"plain http elsewhere", "http://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small.en.bin", {},
       ModelDownloadError::Kind::refused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so a case that damaged the model cannot make the next one fail
    // too.
    writeFile(model(), "a working model");
    // Starts from the request that would succeed; the case then changes the address, the checks or
    // the writer, and that alone explains the failure.
    ModelDownloader::Request r = request("/model");
    r.url = c.url;
    if (c.adjust) c.adjust(r);
    const auto failed = ModelDownloader::run(r, {}, {});
    ASSERT_TRUE(failed);
    // The kinds are told apart: a 404, a wrong digest and a plain http address are refused, while
    // a cut body and a full disk are failed.
    EXPECT_EQ(failed->kind, c.kind) << failed->message;
    if (!c.message.empty()) {
      EXPECT_EQ(failed->message, c.message);
    }
    expectWorkingModelKept();
  }
}

TEST_F(ModelDownload, ACancelMidwayEndsPromptlyOnItsQueue) {
  writeFile(model(), "a working model");
  Route slow{.status = 200, .body = body_};
  // Half of the 3 MiB body, so there is progress to report but no complete file; the end has to
  // come from the cancel.
  slow.sendOnly = MiB + MiB / 2;
  slow.hold = true;
  server_.route("/slow", slow);

  // Set in the progress callback on the queue and read from the test's thread, hence atomic.
  std::atomic<bool> progressed{false};
  std::atomic<bool> onQueue{false};
  // Two layers: the outer says whether the completion has run, the inner holds its error, with
  // nullopt inside meaning success.
  std::optional<std::optional<ModelDownloadError>> outcome;
  platform::SerialQueue queue("murla.test.model-download");
  auto handle = ModelDownloader::start(
      queue, request("/slow"),
      [&](std::int64_t, std::int64_t) {
        progressed = true;
        onQueue = queue.isCurrent();
      },
      [&](std::optional<ModelDownloadError> e) { outcome = std::move(e); });
  // The server answers on this thread.
  ASSERT_TRUE(platform::runMainLoopFor(30, [&] {
    // Waits for the first progress so that the cancel lands midway. The condition is checked again
    // until the outcome arrives, so cancel may be called more than once.
    if (progressed) handle->cancel();
    return outcome.has_value();
  }));
  EXPECT_TRUE(onQueue);
  // The wait above proved the outer layer is filled; this asks for an error inside it, as a
  // finished download would leave it empty.
  ASSERT_TRUE(*outcome);
  EXPECT_EQ((*outcome)->kind, ModelDownloadError::Kind::cancelled);
  EXPECT_EQ((*outcome)->description(), "CancellationError");
  expectWorkingModelKept();
}

}  // namespace
}  // namespace murla::dictation
