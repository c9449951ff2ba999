/*
 * Forwards each GET through a function table taken from a separately loaded module, or answers
 * with a failed outcome when no table comes back.
 */
#include "platform/http_session.h"

#include "platform/http_calls.h"
#include "platform/module_loader.h"

namespace murla::platform {

HttpOutcome QtHttpSession::get(const std::string& url, const HttpHandler& handler, std::stop_token stop) {
  std::string why;
  const auto* calls = moduleCalls<HttpCalls>(kHttpModule, kHttpEntry, &why);
  if (!calls) {
    // No handler has run at this point, so headSeen stays false.
    HttpOutcome outcome;
    outcome.kind = HttpOutcome::Kind::failed;
    outcome.message = "no HTTP client: " + why;
    return outcome;
  }
  return calls->get(url, handler, std::move(stop), idleTimeout_);
}

HttpSession& HttpSession::shared() {
  static QtHttpSession* session = new QtHttpSession();  // stateless; never destroyed
  return *session;
}

}  // namespace murla::platform
