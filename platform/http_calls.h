#pragma once
// What the HTTP module (platform/http_module.cpp) hands the program, by a C
// entry point that platform/http_session.cpp finds with dlsym
// (platform/module_loader.h says where the module is).

#include "platform/http_session.h"

#include <chrono>
#include <stop_token>
#include <string>

namespace murla::platform {

struct HttpCalls {
  // Raised whenever a member changes, so that a module from another build is
  // refused rather than called wrongly.
  static constexpr int kVersion = 1;
  int version;
  // One GET, as HttpSession::get describes it; a transfer that moves no byte
  // for `idleTimeout` fails.
  HttpOutcome (*get)(const std::string& url, const HttpHandler& handler, std::stop_token stop,
                     std::chrono::milliseconds idleTimeout);
};

inline constexpr const char* kHttpEntry = "murla_http_calls";
inline constexpr const char* kHttpModule = "libmurla-http.so";

}  // namespace murla::platform
