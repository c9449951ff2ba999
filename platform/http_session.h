#pragma once
// Downloads over HTTP(S): the Linux stand-in for a URL session. One GET per
// call, streamed to a handler piece by piece, so a large body never sits in
// memory whole. The call blocks the thread it runs on (keep it off the main
// queue in the service) and can be cancelled from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace murla::platform {

// The answer's status line and length, known before any body byte.
struct HttpHead {
  int status = -1;                // the HTTP status; -1 when the answer is not HTTP (a file: URL)
  std::int64_t expectedLength = -1;  // Content-Length; -1 when unknown
  std::string url;                   // where the answer came from, after any redirects
};

struct HttpHandler {
  // Called once, before any body byte. Returning false ends the transfer
  // (the call then reports stoppedByHandler).
  std::function<bool(const HttpHead&)> onHead;
  // Called for each piece of the body, in order. Returning false ends the
  // transfer the same way.
  std::function<bool(std::string_view)> onData;
};

struct HttpOutcome {
  enum class Kind {
    finished,          // the whole body was handed over
    failed,            // the request or the body read failed; `message` says why
    cancelled,         // the stop token was triggered
    stoppedByHandler,  // a handler returned false
  };
  Kind kind = Kind::finished;
  std::string message;    // failed, cancelled: a readable reason
  bool headSeen = false;  // whether onHead was called
};

class HttpSession {
 public:
  virtual ~HttpSession() = default;

  // GETs `url`, following redirects that do not go from https to http.
  // Handlers run on the calling thread. Blocks until the transfer ends.
  virtual HttpOutcome get(const std::string& url, const HttpHandler& handler, std::stop_token stop = {}) = 0;

  // The process's session over Qt's network access (a Qt application object
  // must exist). Stateless between calls; safe from any thread.
  static HttpSession& shared();
};

// A session over QNetworkAccessManager, in a module loaded on the first
// transfer (a missing module fails the transfer and says why). A transfer
// that moves no byte for `idleTimeout` fails.
class QtHttpSession final : public HttpSession {
 public:
  explicit QtHttpSession(std::chrono::milliseconds idleTimeout = std::chrono::seconds(60))
      : idleTimeout_(idleTimeout) {}
  HttpOutcome get(const std::string& url, const HttpHandler& handler, std::stop_token stop = {}) override;

 private:
  std::chrono::milliseconds idleTimeout_;
};

}  // namespace murla::platform
