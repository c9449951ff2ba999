/*
 * Turns each logging call into one NDJSON line and hands it to syslog and, where the logger has
 * one, to the file sink. The level methods all end in emit(), which drops lines below the
 * threshold, lays the call's fields and cause over the logger's base fields, and has makeNDJSON()
 * redact and encode the result. child() builds a new logger and leaves its parent unchanged, so
 * the loggers here need no lock. The first call of shared() also installs the dispatch reporter
 * and the exit flush.
 */
#include "core/log.h"

#include "core/check_recorder.h"
#include "core/clock.h"
#include "core/digest.h"
#include "core/file_sink.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/process_exit.h"

#include <cxxabi.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <typeinfo>
#include <vector>

namespace murla {

namespace {

// Keys compare exactly, case included. redactValue() looks them up for keys inside nested objects
// as well as for top-level ones.
const std::set<std::string, std::less<>> kRedactKeys = {"token", "bridgeToken", "pairCode", "magicToken",
                                                         "authorization"};

std::string hostName() {
  char buffer[256] = {};
  // One byte is held back because a truncated name need not come with a terminator; the zeroed
  // last byte supplies it.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "localhost";
  return buffer;
}

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as set; only an unset one gives the fallback.
  return v ? std::string(v) : std::string(fallback);
}

bool envVerbose() {
  const char* v = std::getenv("TTS_LOG_VERBOSE");
  return v && std::string_view(v) == "1";
}

// Syslog stands in for the unified log: one identity per process, one
// priority per level.
int syslogPriority(LogLevel level) {
  // warn goes out as LOG_NOTICE, one step below LOG_WARNING. The return after the switch serves a
  // value outside the enum.
  switch (level) {
    case LogLevel::trace:
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::info: return LOG_INFO;
    case LogLevel::warn: return LOG_NOTICE;
    case LogLevel::error: return LOG_ERR;
    case LogLevel::fatal: return LOG_CRIT;
  }
  return LOG_INFO;
}

void writeSyslog(LogLevel level, LogLevel loggerLevel, const std::string& line) {
  // Debug-type lines reach the system log only when the logger asks for them.
  if (syslogPriority(level) == LOG_DEBUG && loggerLevel > LogLevel::debug) return;
  // openlog() sets state for the whole process, so the flag lets one thread call it even when
  // several log for the first time together.
  static std::once_flag opened;
  std::call_once(opened, [] { ::openlog("murla", LOG_PID, LOG_USER); });
  ::syslog(syslogPriority(level), "%s", line.c_str());
}

std::string simpleTypeName(const std::type_info& type) {
  int status = 0;
  // The demangled name is allocated with malloc, hence the free below, which also accepts the null
  // of a failed call. On failure the mangled name is used.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : type.name();
  std::free(demangled);
  return name;
}

std::string lastComponent(const std::string& qualified) {
  // "std::runtime_error" gives "runtime_error"; a name without "::" comes back whole.
  auto pos = qualified.rfind("::");
  return pos == std::string::npos ? qualified : qualified.substr(pos + 2);
}

}  // namespace

const char* logLevelLabel(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return "trace";
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warn: return "warn";
    case LogLevel::error: return "error";
    case LogLevel::fatal: return "fatal";
  }
  return "info";
}

std::optional<LogLevel> logLevelFromRaw(int raw) {
  switch (raw) {
    // The cast is reached only for the listed values, so 35 gives nothing rather than a LogLevel
    // that no switch handles.
    case 10: case 20: case 30: case 40: case 50: case 60: return static_cast<LogLevel>(raw);
    default: return std::nullopt;
  }
}

std::optional<LogLevel> logLevelFromEnv() {
  const char* v = std::getenv("TTS_LOG_LEVEL");
  if (!v) return std::nullopt;
  std::string word = text::lowercased(v);
  // Comparing with the labels keeps the spelling in one place: "WARN" is lowercased and matches
  // warn, while "warning" or an empty value matches nothing.
  for (LogLevel l : {LogLevel::trace, LogLevel::debug, LogLevel::info, LogLevel::warn, LogLevel::error,
                     LogLevel::fatal}) {
    if (word == logLevelLabel(l)) return l;
  }
  return std::nullopt;
}

ErrorInfo::ErrorInfo(std::string name_, std::string message_, std::string domain_, std::int64_t code_)
    : name(std::move(name_)), message(std::move(message_)), domain(std::move(domain_)), code(code_) {}

ErrorInfo::ErrorInfo(const std::exception& error) {
  // typeid on a reference to a polymorphic class gives the type actually thrown, not
  // std::exception.
  std::string qualified = simpleTypeName(typeid(error));
  name = lastComponent(qualified);
  message = error.what();
  // A std::system_error, or a class derived from it such as filesystem_error, keeps its category
  // and number. Other exceptions have no number, so their full type name becomes the domain and
  // the code is 0.
  if (auto* sys = dynamic_cast<const std::system_error*>(&error)) {
    domain = sys->code().category().name();
    code = sys->code().value();
  } else {
    domain = qualified;
    code = 0;
  }
}

ErrorInfo::ErrorInfo(const std::error_code& error)
    : name("error_code"), message(error.message()), domain(error.category().name()), code(error.value()) {}

// ---------------------------------------------------------------------------

Log::Log(Options o)
    : service_(std::move(o.service)),
      version_(o.version ? std::move(*o.version) : appVersion()),
      env_(o.env ? std::move(*o.env) : envOr("MURLA_ENV", "prod")),
      host_(o.host ? std::move(*o.host) : hostName()),
      baseFields_(o.baseFields && o.baseFields->is_object() ? std::move(o.baseFields)
                                                            : std::make_shared<const Json>(Json::object())),
      fileSink_(std::move(o.fileSink)),
      level_(logLevelFromEnv().value_or(o.level)),
      verbose_(o.verbose ? *o.verbose : envVerbose()) {}

const std::shared_ptr<const Log>& Log::shared() {
  static const std::shared_ptr<const Log> instance = [] {
    Options o;
    o.service = "murla-mac";
    o.fileSink = FileSink::defaultSink();
    auto log = std::make_shared<const Log>(std::move(o));
    // What the queues catch or notice goes to the log rather than stderr.
    platform::setDispatchReporter([weak = std::weak_ptr<const Log>(log)](const platform::DispatchReport& r) {
      // The reporter holds the logger weakly; once the logger is gone, reports are dropped.
      auto shared = weak.lock();
      if (!shared) return;
      auto child = shared->child({{"module", "dispatch"}, {"queue", r.queue}});
      if (r.kind == platform::DispatchReport::Kind::taskFailed) {
        child->error("task threw", ErrorInfo("TaskError", r.detail, "murla.dispatch", 1));
      } else if (r.kind == platform::DispatchReport::Kind::unavailable) {
        // Here r.queue names what is unavailable, so it goes into the message, and the line is
        // built from the shared logger to stay free of the child's "queue" field.
        shared->child({{"module", "platform"}})->warn(r.queue + " unavailable", {{"cause", r.detail}});
      } else {
        child->warn("main thread waited", {{"result", {{"ms", r.millis}}}});
      }
    });
    if (auto sink = log->fileSink()) {
      std::weak_ptr<FileSink> weak = sink;
      // Bounded like the other exit flushes: a log on a hung file system
      // must not keep the process from ending.
      platform::registerExitFlush([weak] {
        if (auto s = weak.lock()) (void)s->flush(FileSink::kFlushLimit);
      });
    }
    return log;
  }();
  return instance;
}

std::shared_ptr<const Log> Log::child(const Json& fields) const {
  Options o;
  o.service = service_;
  // Handing on the resolved values keeps the constructor from looking up the version, environment
  // and host name again for each child.
  o.version = version_;
  o.env = env_;
  o.host = host_;
  o.fileSink = fileSink_;
  // The constructor still reads TTS_LOG_LEVEL and prefers it; the parent's level counts only when
  // the variable names no level.
  o.level = level_;
  o.verbose = verbose_;
  if (fields.is_object() && !fields.empty()) {
    // The parent's fields are shared and const, so they are copied before merging. On a duplicate
    // key the child's value wins: {"module": "a"} updated with {"module": "b"} carries "b".
    auto merged = std::make_shared<Json>(*baseFields_);
    merged->update(fields);
    o.baseFields = std::move(merged);
  } else {
    // With nothing to add, parent and child share one object.
    o.baseFields = baseFields_;
  }
  return std::make_shared<const Log>(std::move(o));
}

void Log::trace(std::string_view msg) const { emit(LogLevel::trace, msg, nullptr, std::nullopt); }
void Log::debug(std::string_view msg) const { emit(LogLevel::debug, msg, nullptr, std::nullopt); }
void Log::info(std::string_view msg) const { emit(LogLevel::info, msg, nullptr, std::nullopt); }
void Log::warn(std::string_view msg) const { emit(LogLevel::warn, msg, nullptr, std::nullopt); }
void Log::error(std::string_view msg, const std::optional<ErrorInfo>& cause) const {
  emit(LogLevel::error, msg, nullptr, cause);
}
void Log::fatal(std::string_view msg, const std::optional<ErrorInfo>& cause) const {
  emit(LogLevel::fatal, msg, nullptr, cause);
}
void Log::trace(std::string_view msg, const Json& fields) const { emit(LogLevel::trace, msg, &fields, std::nullopt); }
void Log::debug(std::string_view msg, const Json& fields) const { emit(LogLevel::debug, msg, &fields, std::nullopt); }
void Log::info(std::string_view msg, const Json& fields) const { emit(LogLevel::info, msg, &fields, std::nullopt); }
void Log::warn(std::string_view msg, const Json& fields) const { emit(LogLevel::warn, msg, &fields, std::nullopt); }
void Log::error(std::string_view msg, const std::optional<ErrorInfo>& cause, const Json& fields) const {
  emit(LogLevel::error, msg, &fields, cause);
}
void Log::fatal(std::string_view msg, const std::optional<ErrorInfo>& cause, const Json& fields) const {
  emit(LogLevel::fatal, msg, &fields, cause);
}

void Log::emit(LogLevel level, std::string_view msg, const Json* extra, const std::optional<ErrorInfo>& cause) const {
  // Tested before any copying or encoding, so a filtered call costs little. At info (30) a debug
  // line (20) stops here, and a line of equal level passes.
  if (level_ > level) return;
  // Later layers win: base fields, then the call's fields, then the cause argument, which replaces
  // a field named "cause".
  Json fields = *baseFields_;
  if (extra && extra->is_object()) fields.update(*extra);
  if (cause) fields["cause"] = serializeError(*cause);
  std::string line = makeNDJSON(level, msg, fields);
  // Syslog comes first because the sink takes the line by move.
  writeSyslog(level, level_, line);
  if (fileSink_) fileSink_->write(std::move(line));
}

std::string Log::makeNDJSON(LogLevel level, std::string_view msg, const Json& fields) const {
  Json object = {
      {"time", clock::iso8601MillisNow()},
      {"level", static_cast<int>(level)},
      {"service", service_},
      {"version", version_},
      {"env", env_},
      {"host", host_},
      {"msg", std::string(msg)},
  };
  if (fields.is_object()) {
    // These are written after the built-in entries, so a field named "msg" or "level" replaces the
    // built-in one. Base fields are stored as given and redacted only here, each time a line is
    // made.
    for (const auto& [key, value] : fields.items()) object[key] = redactValue(key, value, verbose_);
  }
  if (auto line = json::compact(object)) return *line;
  // Written by hand at the error level, so that a record which cannot be encoded still leaves a
  // line.
  return "{\"level\":50,\"service\":\"" + service_ + "\",\"msg\":\"log encode failed\"}";
}

Json Log::redactValue(const std::string& key, const Json& value, bool verbose) {
  if (value.is_object()) {
    Json out = Json::object();
    // The inner key decides inside an object: {"user": {"email": "a@b"}} becomes {"user":
    // {"email": "***@b"}}.
    for (const auto& [k, v] : value.items()) out[k] = redactValue(k, v, verbose);
    return out;
  }
  if (kRedactKeys.count(key)) return "[redacted]";
  if (key == "email" && value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    auto at = s.find('@');
    // With no "@", or nothing before it, there is no domain to keep apart from a local part, so
    // the whole value goes.
    if (at == std::string::npos || at == 0) return "[redacted]";
    return "***@" + s.substr(at + 1);
  }
  if (key == "text" && value.is_string()) {
    // Verbose loggers keep the full text; the others log a summary in its place.
    if (verbose) return value;
    return summarizeText(value.get_ref<const std::string&>());
  }
  return value;
}

Json Log::summarizeText(std::string_view text) {
  // Length and head count graphemes, not bytes, so the cut at 40 does not split a visible
  // character. The first 8 hex digits of the hash let lines about the same text be matched.
  return {
      {"length", text::graphemeCount(text)},
      {"sha256_8", digest::sha256Hex(text).substr(0, 8)},
      {"head40", text::graphemePrefix(text, 40)},
  };
}

Json Log::serializeError(const ErrorInfo& e) {
  return {{"name", e.name}, {"message", e.message}, {"domain", e.domain}, {"code", e.code}};
}

std::string Log::newRequestId() { return ids::newRequestId(); }

std::string Log::appVersion() { return MURLA_VERSION; }

}  // namespace murla
