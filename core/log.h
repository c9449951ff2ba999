#pragma once
// The structured logger: one NDJSON line per call, sent to syslog and to the
// rotating log file. Loggers are immutable and shared; any thread may log.

#include "core/json_fwd.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace murla {

class FileSink;

enum class LogLevel : int { trace = 10, debug = 20, info = 30, warn = 40, error = 50, fatal = 60 };

const char* logLevelLabel(LogLevel level);
// Exactly 10, 20, 30, 40, 50 and 60 name a level.
std::optional<LogLevel> logLevelFromRaw(int raw);
// The level named by $TTS_LOG_LEVEL (case-insensitive word), if any.
std::optional<LogLevel> logLevelFromEnv();

// What an error contributes to a log line's "cause" map.
struct ErrorInfo {
  std::string name;     // simple type name
  std::string message;  // description
  std::string domain;
  std::int64_t code = 0;

  ErrorInfo(std::string name, std::string message, std::string domain, std::int64_t code);
  ErrorInfo(const std::exception& error);  // NOLINT: implicit on purpose
  ErrorInfo(const std::error_code& error);  // NOLINT
};

class Log {
 public:
  struct Options {
    std::string service;
    std::optional<std::string> version;  // default: the application version
    std::optional<std::string> env;      // default: $MURLA_ENV, else "prod"
    std::optional<std::string> host;     // default: the host name
    std::shared_ptr<FileSink> fileSink;
    LogLevel level = LogLevel::info;
    // Fields every line carries; none when null or not an object.
    std::shared_ptr<const Json> baseFields;
    std::optional<bool> verbose;         // default: $TTS_LOG_VERBOSE == "1"
  };

  explicit Log(Options options);

  // The process-wide logger, made once on first use.
  static const std::shared_ptr<const Log>& shared();

  std::shared_ptr<const Log> child(const Json& fields) const;

  // Without fields, a call needs no JSON value at the call site.
  void trace(std::string_view msg) const;
  void debug(std::string_view msg) const;
  void info(std::string_view msg) const;
  void warn(std::string_view msg) const;
  void error(std::string_view msg, const std::optional<ErrorInfo>& cause) const;
  void fatal(std::string_view msg, const std::optional<ErrorInfo>& cause) const;
  void trace(std::string_view msg, const Json& fields) const;
  void debug(std::string_view msg, const Json& fields) const;
  void info(std::string_view msg, const Json& fields) const;
  void warn(std::string_view msg, const Json& fields) const;
  void error(std::string_view msg, const std::optional<ErrorInfo>& cause, const Json& fields) const;
  void fatal(std::string_view msg, const std::optional<ErrorInfo>& cause, const Json& fields) const;

  const std::string& service() const { return service_; }
  const std::string& version() const { return version_; }
  const std::string& env() const { return env_; }
  const std::string& host() const { return host_; }
  const Json& baseFields() const { return *baseFields_; }
  LogLevel level() const { return level_; }
  bool verbose() const { return verbose_; }
  const std::shared_ptr<FileSink>& fileSink() const { return fileSink_; }

  // The line a call would produce (no filtering, nothing written).
  std::string makeNDJSON(LogLevel level, std::string_view msg, const Json& fields) const;

  static std::string newRequestId();
  static Json serializeError(const ErrorInfo& error);
  static Json summarizeText(std::string_view text);
  static Json redactValue(const std::string& key, const Json& value, bool verbose);
  static std::string appVersion();

  // The logging self-test ($TTS_LOG_SELFTEST, through the switch table): 0
  // when every check passes, else 1 after printing the first failure.
  static int runSelftest();

 private:
  void emit(LogLevel level, std::string_view msg, const Json* extra,
            const std::optional<ErrorInfo>& cause) const;

  std::string service_;
  std::string version_;
  std::string env_;
  std::string host_;
  std::shared_ptr<const Json> baseFields_;  // always an object
  std::shared_ptr<FileSink> fileSink_;
  LogLevel level_;
  bool verbose_;
};

using LogPtr = std::shared_ptr<const Log>;

}  // namespace murla
