/*
 * Checks the logger by the JSON lines it really writes: each test that inspects output logs into a
 * file of its own, flushes the sink, reads the lines back and compares raw text or parsed fields.
 * The checks follow a record's path from level filtering and merging of fields to redaction,
 * summarising and encoding. Settings that come from environment variables are set before the
 * logger is built and removed at the end of a scope, so the process-wide environment does not
 * carry them from one test into the next.
 */
#include "core/file_sink.h"
#include "core/json.h"
#include "core/log.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>

using namespace murla;
using murla::test_support::readFile;

namespace {


// Sets a variable for one scope. The destructor removes it instead of restoring an earlier value,
// so the variable is unset afterwards even if the test run started with it.
struct EnvGuard {
  std::string name;
  EnvGuard(const char* n, const char* value) : name(n) { ::setenv(n, value, 1); }
  ~EnvGuard() { ::unsetenv(name.c_str()); }
};

// A logger writing into its own file, with fixed version, env and host.
struct FileLog {
  // The order of these members matters: the sink's initialiser uses dir, and the constructor hands
  // the finished sink to the logger.
  std::string dir = test_support::scratchDir("log-test-");
  std::shared_ptr<FileSink> sink = std::make_shared<FileSink>(dir + "/t.ndjson");
  std::shared_ptr<const Log> log;
  explicit FileLog(Json base = Json::object(), std::optional<bool> verbose = false) {
    Log::Options o;
    o.service = "svc";
    o.version = "1.2.3";
    o.env = "test";
    o.host = "box";
    o.fileSink = sink;
    o.baseFields = std::make_shared<const Json>(std::move(base));
    o.verbose = verbose;
    log = std::make_shared<const Log>(std::move(o));
  }
  std::vector<std::string> read() {
    // Without the flush, lines still held by the sink could be missing from the file.
    sink->flush();
    return test_support::readLines(sink->filePath());
  }
};

// The time is the one part of a line that changes between runs, so a fixed letter takes its place
// before whole lines are compared.
std::string withoutTime(const std::string& line) {
  return std::regex_replace(line, std::regex(R"("time":"[^"]*")"), R"("time":"T")");
}

}  // namespace

TEST(Log, LineBytesOnDiskHaveSortedKeysAtEveryDepthAndUnescapedSlashes) {
  FileLog f(Json{{"class", "Tailer"}});
  f.log->info("attached", {{"input", {{"path", "/home/u/.claude/projects/p/s.jsonl"}, {"b", 1}, {"a", "é \"q\""}}}});
  auto got = f.read();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(withoutTime(got[0]),
            R"({"class":"Tailer","env":"test","host":"box","input":{"a":"é \"q\"","b":1,"path":"/home/u/.claude/projects/p/s.jsonl"},"level":30,"msg":"attached","service":"svc","time":"T","version":"1.2.3"})");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(got[0], m, std::regex(R"re("time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")re")));
}

// Keys match by exact case, so "Token" is kept. An address loses what stands before its first @,
// so "a@b@c" becomes "***@b@c"; with nothing before the @ the whole value is redacted.
TEST(Log, RedactsSecretsByKeyAtAnyMapDepthButNotInsideArrays) {
  FileLog f;
  f.log->info("r", {{"token", 12},
                    {"Token", "kept"},
                    {"authorization", {{"a", 1}}},
                    {"deep", {{"x", {{"y", {{"pairCode", "123456"}, {"magicToken", "m"}}}}}}},
                    {"list", Json::array({Json{{"token", "in-array"}}})},
                    {"email", "someone@example.com"},
                    {"input", {{"email", "a@b@c"}, {"user", {{"email", "@nobody"}}}}}});
  auto line = f.read().at(0);
  auto o = *json::parseObject(line);
  EXPECT_EQ(o["token"], "[redacted]");
  EXPECT_EQ(o["Token"], "kept");
  EXPECT_EQ(o["authorization"], (Json{{"a", 1}}));  // a map stays a map
  EXPECT_EQ(o["deep"]["x"]["y"]["pairCode"], "[redacted]");
  EXPECT_EQ(o["deep"]["x"]["y"]["magicToken"], "[redacted]");
  EXPECT_EQ(o["list"][0]["token"], "in-array");
  EXPECT_EQ(o["email"], "***@example.com");
  EXPECT_EQ(o["input"]["email"], "***@b@c");
  EXPECT_EQ(o["input"]["user"]["email"], "[redacted]");
  // Searches the raw line, so the value may not turn up under another key either.
  EXPECT_EQ(line.find("123456"), std::string::npos);
}

TEST(Log, TextFieldsAreSummarisedUnlessVerbose) {
  FileLog quiet;
  std::string emoji;
  // A thumb and a skin tone, two code points of four bytes each that show as one character. The
  // length of 45 and the head of 40 * 8 = 320 bytes below prove that characters are counted, not
  // bytes (360) or code points (90), and that no pair is cut apart.
  for (int i = 0; i < 45; ++i) emoji += "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
  quiet.log->info("t", {{"narration", {{"text", emoji}}}, {"short", {{"text", "abcde"}}}, {"n", {{"text", 5}}}});
  auto o = *json::parseObject(quiet.read().at(0));
  EXPECT_EQ(o["narration"]["text"]["length"], 45);
  EXPECT_EQ(o["narration"]["text"]["head40"].get<std::string>().size(), 40u * 8);
  EXPECT_TRUE(std::regex_match(o["narration"]["text"]["sha256_8"].get<std::string>(), std::regex("[0-9a-f]{8}")));
  EXPECT_EQ(o["short"]["text"]["head40"], "abcde");
  EXPECT_EQ(o["n"]["text"], 5);

  FileLog loud(Json::object(), true);
  loud.log->info("t", {{"text", "whole text"}});
  EXPECT_EQ((*json::parseObject(loud.read().at(0)))["text"], "whole text");
}

TEST(Log, FieldPrecedenceChildOverParentCallOverBoth) {
  FileLog f(Json{{"class", "A"}, {"k", "base"}});
  auto child = f.log->child({{"k", "child"}, {"method", "m"}});
  // Even "msg" can be replaced by a field of the call.
  child->info("one", {{"k", "call"}, {"msg", "replaced"}});
  child->info("two");
  auto got = f.read();
  auto one = *json::parseObject(got.at(0));
  auto two = *json::parseObject(got.at(1));
  EXPECT_EQ(one["k"], "call");
  EXPECT_EQ(one["msg"], "replaced");
  EXPECT_EQ(two["k"], "child");
  EXPECT_EQ(two["class"], "A");
  EXPECT_EQ(two["method"], "m");
}

TEST(Log, ErrorCauseIsAFourKeyMapReplacingACallField) {
  FileLog f;
  f.log->error("failed", std::runtime_error("disk on fire"), {{"cause", "mine"}});
  // Without an error the line has no "cause" key at all, rather than a null one.
  f.log->error("plain", std::nullopt);
  auto got = f.read();
  auto o = *json::parseObject(got.at(0));
  ASSERT_TRUE(o["cause"].is_object());
  EXPECT_EQ(o["cause"].size(), 4u);
  EXPECT_EQ(o["cause"]["name"], "runtime_error");
  EXPECT_EQ(o["cause"]["message"], "disk on fire");
  EXPECT_TRUE(o["cause"]["domain"].is_string());
  EXPECT_TRUE(o["cause"]["code"].is_number_integer());
  EXPECT_EQ(o["level"], 50);
  EXPECT_FALSE(json::parseObject(got.at(1))->contains("cause"));
}

// NaN has no form in JSON, and 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue.
// Both give the same line at level 50, whatever level was asked for; it carries no time, so it is
// compared as it stands.
TEST(Log, UnencodableValuesGiveTheFixedFailureLine) {
  FileLog f;
  f.log->warn("nan", {{"x", std::nan("")}});
  f.log->info("bad", {{"x", std::string("\xC3\x28")}});
  auto got = f.read();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"level":50,"service":"svc","msg":"log encode failed"})");
  EXPECT_EQ(got[1], got[0]);
}

TEST(Log, LevelFilteringAndTheEnvironmentOverride) {
  {
    FileLog f;
    f.log->trace("t");
    f.log->debug("d");
    f.log->info("i");
    f.log->warn("w");
    f.log->error("e", std::nullopt);
    f.log->fatal("f", std::nullopt);
    // Trace and debug fall below info, which leaves four of the six.
    EXPECT_EQ(f.read().size(), 4u);
  }
  {
    EnvGuard env("TTS_LOG_LEVEL", "WARN");
    FileLog f;  // constructed at info, the variable wins
    EXPECT_EQ(f.log->level(), LogLevel::warn);
    f.log->info("dropped");
    f.log->child({{"c", 1}})->info("dropped too");
    f.log->warn("kept");
    EXPECT_EQ(f.read().size(), 1u);
  }
  // Values that name no level leave info in force. The number 40 is refused as text here, though
  // logLevelFromRaw below takes it as warn.
  for (const char* ignored : {"warning", "40", ""}) {
    EnvGuard env("TTS_LOG_LEVEL", ignored);
    EXPECT_EQ(FileLog().log->level(), LogLevel::info) << ignored;
  }
  EXPECT_EQ(logLevelFromRaw(40), LogLevel::warn);
  EXPECT_FALSE(logLevelFromRaw(35));
}

TEST(Log, EnvironmentDefaults) {
  {
    EnvGuard env("TTS_LOG_VERBOSE", "true");
    Log::Options o;
    o.service = "s";
    EXPECT_FALSE(Log(o).verbose());
  }
  {
    // Set but empty counts as set: env stays empty instead of falling back to "prod".
    EnvGuard env("MURLA_ENV", "");
    Log::Options o;
    o.service = "s";
    EXPECT_EQ(Log(o).env(), "");
  }
  // The guard above has removed MURLA_ENV by now, so the default shows even if the test run was
  // started with it set.
  Log::Options o;
  o.service = "s";
  EXPECT_EQ(Log(o).env(), "prod");
}
