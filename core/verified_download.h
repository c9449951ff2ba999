#pragma once
// A downloaded file that replaces another only once it is known to be the
// right one. The body streams into "<target>.tmp" beside the target (made
// exclusively, never through a link), is hashed and counted while it is
// written, synced, and renamed over the target only when its size and digest
// match; every failure, a cancel included, removes the temporary file and
// leaves the target as it was. One download per folder at a time (a lock on
// the folder). Memory stays at one block whatever the file's size.
//
// Blocks the calling thread for the whole transfer: run it on a serial queue
// of its own, never on the main queue or the shared pool.

#include "core/digest.h"
#include "core/status.h"
#include "platform/http_session.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace murla::download {

// What the answer and its body must be.
struct Checks {
  digest::Algorithm algorithm = digest::Algorithm::sha256;
  std::string digestHex;  // compared as written: lower-case hexadecimal
  // The body's size in bytes, both ends included; an announced length
  // outside them is refused before anything is written.
  std::int64_t minBytes = 0;
  std::int64_t maxBytes = std::numeric_limits<std::int64_t>::max();
  // The final answer (after redirects) must be exactly 200; else any 2xx.
  bool requireOk = false;
  // Whether the address the answer finally came from is acceptable; unset:
  // any.
  std::function<bool(const std::string& url)> acceptFinalUrl;
};

struct Failure {
  enum class Kind {
    refused,      // the server answered, but not with the file (status, address, size); nothing written
    unreachable,  // no answer at all (no network, nobody listening, bad address)
    transfer,     // the body broke off or stalled after the answer began
    cancelled,    // the stop token was triggered
    tooSmall,     // the body ended short of minBytes
    tooLarge,     // the body grew past maxBytes
    digest,       // the body is not the expected file; `gotDigest` is what arrived
    noSpace,      // the folder's file system lacks room for the announced size
    write,        // the file could not be stored
  };
  Kind kind;
  std::string message;    // readable; for refused by status: "HTTP <status>"
  int status = -1;        // refused by status: the HTTP status
  std::string gotDigest;  // digest: what arrived
};

// Writes bytes to the temporary file; replaceable so a test can fill the disk.
using BlockWriter = std::function<Status(int fd, std::string_view bytes, const std::string& path)>;
// The bytes free for us in the file system holding `folder`; nothing when
// unknown (the check is then skipped).
using FreeSpace = std::function<std::optional<std::int64_t>(const std::string& folder)>;

struct Request {
  std::string url;
  std::string target;  // the file the download becomes; its folder is created when missing
  Checks checks;
  platform::HttpSession* session = nullptr;  // null: the shared session
  // Bytes stored so far and the announced total (-1 when none): after each
  // MiB and once at the end, on the downloading thread.
  std::function<void(std::int64_t written, std::int64_t expected)> progress;
  std::stop_token stop;
  BlockWriter write;    // null: the file toolkit's writeAll
  FreeSpace freeSpace;  // null: statvfs(3) of the folder
  // Puts the verified temporary file at the target; null: rename(2), which
  // never replaces a folder.
  std::function<Status(const std::string& temp, const std::string& target)> moveIntoPlace;
};

// The temporary file a download of `target` writes.
std::string tempPathFor(const std::string& target);

// Downloads, verifies and installs; nothing when the target now holds the
// verified file.
std::optional<Failure> install(const Request& request);

}  // namespace murla::download
