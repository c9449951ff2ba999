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

const std::set<std::string, std::less<>> kRedactKeys = {"token", "bridgeToken", "pairCode", "magicToken",
                                                         "authorization"};

std::string hostName() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "localhost";
  return buffer;
}

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

bool envVerbose() {
  const char* v = std::getenv("TTS_LOG_VERBOSE");
  return v && std::string_view(v) == "1";
}

// Syslog stands in for the unified log: one identity per process, one
// priority per level.
int syslogPriority(LogLevel level) {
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
  static std::once_flag opened;
  std::call_once(opened, [] { ::openlog("murla", LOG_PID, LOG_USER); });
  ::syslog(syslogPriority(level), "%s", line.c_str());
}

std::string simpleTypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : type.name();
  std::free(demangled);
  return name;
}

std::string lastComponent(const std::string& qualified) {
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
    case 10: case 20: case 30: case 40: case 50: case 60: return static_cast<LogLevel>(raw);
    default: return std::nullopt;
  }
}

std::optional<LogLevel> logLevelFromEnv() {
  const char* v = std::getenv("TTS_LOG_LEVEL");
  if (!v) return std::nullopt;
  std::string word = text::lowercased(v);
  for (LogLevel l : {LogLevel::trace, LogLevel::debug, LogLevel::info, LogLevel::warn, LogLevel::error,
                     LogLevel::fatal}) {
    if (word == logLevelLabel(l)) return l;
  }
  return std::nullopt;
}

ErrorInfo::ErrorInfo(std::string name_, std::string message_, std::string domain_, std::int64_t code_)
    : name(std::move(name_)), message(std::move(message_)), domain(std::move(domain_)), code(code_) {}

ErrorInfo::ErrorInfo(const std::exception& error) {
  std::string qualified = simpleTypeName(typeid(error));
  name = lastComponent(qualified);
  message = error.what();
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
      auto shared = weak.lock();
      if (!shared) return;
      auto child = shared->child({{"module", "dispatch"}, {"queue", r.queue}});
      if (r.kind == platform::DispatchReport::Kind::taskFailed) {
        child->error("task threw", ErrorInfo("TaskError", r.detail, "murla.dispatch", 1));
      } else {
        child->warn("main thread waited", {{"result", {{"ms", r.millis}}}});
      }
    });
    if (auto sink = log->fileSink()) {
      std::weak_ptr<FileSink> weak = sink;
      platform::registerExitFlush([weak] {
        if (auto s = weak.lock()) s->flush();
      });
    }
    return log;
  }();
  return instance;
}

std::shared_ptr<const Log> Log::child(const Json& fields) const {
  Options o;
  o.service = service_;
  o.version = version_;
  o.env = env_;
  o.host = host_;
  o.fileSink = fileSink_;
  o.level = level_;
  o.verbose = verbose_;
  if (fields.is_object() && !fields.empty()) {
    auto merged = std::make_shared<Json>(*baseFields_);
    merged->update(fields);
    o.baseFields = std::move(merged);
  } else {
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
  if (level_ > level) return;
  Json fields = *baseFields_;
  if (extra && extra->is_object()) fields.update(*extra);
  if (cause) fields["cause"] = serializeError(*cause);
  std::string line = makeNDJSON(level, msg, fields);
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
    for (const auto& [key, value] : fields.items()) object[key] = redactValue(key, value, verbose_);
  }
  if (auto line = json::compact(object)) return *line;
  return "{\"level\":50,\"service\":\"" + service_ + "\",\"msg\":\"log encode failed\"}";
}

Json Log::redactValue(const std::string& key, const Json& value, bool verbose) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) out[k] = redactValue(k, v, verbose);
    return out;
  }
  if (kRedactKeys.count(key)) return "[redacted]";
  if (key == "email" && value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    auto at = s.find('@');
    if (at == std::string::npos || at == 0) return "[redacted]";
    return "***@" + s.substr(at + 1);
  }
  if (key == "text" && value.is_string()) {
    if (verbose) return value;
    return summarizeText(value.get_ref<const std::string&>());
  }
  return value;
}

Json Log::summarizeText(std::string_view text) {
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

// ---------------------------------------------------------------------------
// Self-test

namespace {

// The sink file's non-empty lines, or nothing for a file we cannot read or
// whose bytes are not UTF-8.
std::optional<std::vector<std::string>> readLines(const std::string& path) {
  auto all = files::read(path);
  if (!all || !text::isValidUtf8(*all)) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < all->size()) {
    std::size_t end = all->find('\n', start);
    if (end == std::string::npos) end = all->size();
    if (end > start) lines.push_back(all->substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

int Log::runSelftest() {
  namespace fs = std::filesystem;
  const std::string dir = platform::tempDir() + "murla-log-selftest-" + ids::uuid();
  const std::string rotDir = platform::tempDir() + "murla-rot-" + ids::uuid();
  selftest::Counts counts;
  // The suite reports only its first failure: every later step reads the
  // lines the earlier ones wrote.
  const auto expect = selftest::Recorder::failPrefixed(counts, "TTS_LOG_SELFTEST: FAIL \xE2\x80\x94 ")
                          .toStdout()
                          .stopAtFirstFailure();
  try {
    std::error_code ec;
    fs::create_directories(dir, ec);
    auto sink = std::make_shared<FileSink>(dir + "/test.ndjson", 1048576, 3);
    Options o;
    o.service = "murla-test";
    o.fileSink = sink;
    auto log = std::make_shared<const Log>(std::move(o));

    auto linesNow = [&] {
      sink->flush();
      auto lines = readLines(sink->filePath());
      expect("could not read sink", lines.has_value());
      return lines.value_or(std::vector<std::string>());
    };
    auto firstContaining = [&](const std::string& needle) -> std::string {
      for (const auto& line : linesNow()) {
        if (line.find(needle) != std::string::npos) return line;
      }
      return {};
    };

    // 1. a plain line carries every standard key
    log->info("hello", {{"module", "selftest"}, {"input", {{"x", 1}}}});
    auto lines = linesNow();
    std::string first = lines.empty() ? std::string() : lines.front();
    auto obj = json::parseObject(first);
    expect("line not valid JSON: " + first, obj.has_value());
    for (const char* key : {"time", "level", "service", "version", "env", "host", "msg"}) {
      expect(std::string("missing required field ") + key + " in: " + first, obj->contains(key));
    }
    expect("level not numeric 30", (*obj)["level"].is_number() && (*obj)["level"] == 30);
    auto time = json::getString(*obj, "time");
    expect("time not ISO8601",
           time && time->find('T') != std::string::npos && !time->empty() && time->back() == 'Z');

    // 2. narrated text is summarised
    log->info("play", {{"narration", {{"text", std::string(60, 'a')}}}});
    std::string play = firstContaining("\"play\"");
    auto playObj = json::parseObject(play);
    const Json* narration = playObj ? json::getObject(*playObj, "narration") : nullptr;
    const Json* summary = narration ? json::getObject(*narration, "text") : nullptr;
    expect("narration.text not summarized in: " + play,
           summary && json::getInteger(*summary, "length") == 60 && summary->contains("sha256_8") &&
               json::getString(*summary, "head40") == std::string(40, 'a'));

    // 3. request ids
    std::string id = newRequestId();
    expect("ULID malformed: " + id,
           id.size() == 26 && id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ") == std::string::npos);

    // 4. children merge their fields
    log->child({{"class", "Foo"}})->child({{"method", "bar"}})->info("hi");
    auto hiObj = json::parseObject(firstContaining("\"hi\""));
    expect("child() didn't merge fields",
           hiObj && json::getString(*hiObj, "class") == "Foo" && json::getString(*hiObj, "method") == "bar");

    // 5. e-mail masked at depth
    log->info("login", {{"user", {{"profile", {{"email", "someone@example.com"}}}}}});
    std::string login = firstContaining("login");
    expect("email not domain-redacted at depth 3 in: " + login, login.find("***@example.com") != std::string::npos);

    // 6. secrets redacted at depth
    const std::string secret = "dummy-bridge-secret-42";
    log->info("pair", {{"input", {{"nested", {{"bridgeToken", secret}}}}}});
    std::string pair = firstContaining("pair");
    expect("bridgeToken leaked at depth 3 in: " + pair,
           pair.find(secret) == std::string::npos && pair.find("[redacted]") != std::string::npos);

    // 7. a child's fields do not leak another child's
    log->child({{"class", "Foo"}, {"method", "bar"}})->info("class only");
    std::string classOnly = firstContaining("class only");
    auto classObj = json::parseObject(classOnly);
    expect("expected class without module, got: " + classOnly,
           classObj && json::getString(*classObj, "class") == "Foo" && !classObj->contains("module"));

    // 8. rotation keeps the configured number of files
    fs::create_directories(rotDir, ec);
    {
      FileSink rot(rotDir + "/rot.ndjson", 1024, 3);
      for (int i = 0; i < 100; ++i) rot.write(std::string(40, 'x') + std::to_string(i));
      rot.flush();
    }
    expect("current file not present after rotation", fs::exists(rotDir + "/rot.ndjson"));
    expect("rotated file .1 not present", fs::exists(rotDir + "/rot.ndjson.1"));
    expect("keep count exceeded; .4 should not exist (kept=3)", !fs::exists(rotDir + "/rot.ndjson.4"));
  } catch (const selftest::Recorder::Stopped&) {
    return 1;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::remove_all(rotDir, ignored);
  selftest::writeStdoutLine("TTS_LOG_SELFTEST: ok");
  return 0;
}

}  // namespace murla
