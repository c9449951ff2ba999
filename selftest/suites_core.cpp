// The logging self-test (the TTS_LOG_SELFTEST hook) and its switch entry.
#include "core/check_recorder.h"
#include "core/file_sink.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/ids.h"
#include "platform/paths.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murla {

namespace {

// The sink file's non-empty lines, or nothing for a file we cannot read or
// whose bytes are not UTF-8.
std::optional<std::vector<std::string>> readLines(const std::string& path) {
  // No value means the file could not be used, while an empty file gives an empty list. The caller
  // treats the first as a failure of its own.
  auto all = files::read(path);
  if (!all || !text::isValidUtf8(*all)) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < all->size()) {
    // A last line without a newline is ended by the end of the text. For "a\n\nb" the ranges are 0
    // to 1, 2 to 2 and 3 to 4: the empty middle one is dropped, and "a" and "b" remain.
    std::size_t end = all->find('\n', start);
    if (end == std::string::npos) end = all->size();
    if (end > start) lines.push_back(all->substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

// The first seven steps share one sink file: each logs something, reads the file back and looks
// for its own line. A failed expectation throws Stopped, which gives 1 and leaves both folders in
// place for a look; they are removed only after a full pass.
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

    // Flushes first so that the lines just logged are in the file before it is read again from the
    // start.
    auto linesNow = [&] {
      sink->flush();
      auto lines = readLines(sink->filePath());
      expect("could not read sink", lines.has_value());
      return lines.value_or(std::vector<std::string>());
    };
    // Gives the first match in the whole file, so a needle must not occur in the line of an
    // earlier step. Short words are passed with their JSON quotes for that reason: a bare hi would
    // also match a host called "machine". No match gives an empty string.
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
    // Has to stop the run on failure, because the lines below read through `obj` without testing
    // it again.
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
    // A missing step leaves a null pointer that is passed along, so the one check below covers
    // them all. The text of 60 letters must come back as its length, 60, and its first 40 letters.
    const Json* narration = playObj ? json::getObject(*playObj, "narration") : nullptr;
    const Json* summary = narration ? json::getObject(*narration, "text") : nullptr;
    expect("narration.text not summarized in: " + play,
           summary && json::getInteger(*summary, "length") == 60 && summary->contains("sha256_8") &&
               json::getString(*summary, "head40") == std::string(40, 'a'));

    // 3. request ids
    std::string id = newRequestId();
    // 26 characters from the digits and capitals without I, L, O and U, the alphabet of a ULID.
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
    // The second half is needed: if no line was found, `pair` is empty and the secret is trivially
    // absent from it.
    expect("bridgeToken leaked at depth 3 in: " + pair,
           pair.find(secret) == std::string::npos && pair.find("[redacted]") != std::string::npos);

    // 7. a child's fields do not leak another child's
    log->child({{"class", "Foo"}, {"method", "bar"}})->info("class only");
    std::string classOnly = firstContaining("class only");
    auto classObj = json::parseObject(classOnly);
    // "module" was given to the hello line alone, so finding it here would mean that one line's
    // fields had stuck to the shared logger.
    expect("expected class without module, got: " + classOnly,
           classObj && json::getString(*classObj, "class") == "Foo" && !classObj->contains("module"));

    // 8. rotation keeps the configured number of files
    fs::create_directories(rotDir, ec);
    {
      FileSink rot(rotDir + "/rot.ndjson", 1024, 3);
      // Ten lines of 41 characters and ninety of 42 make 4190, about four times the limit of 1024,
      // which is enough to rotate more than once.
      for (int i = 0; i < 100; ++i) rot.write(std::string(40, 'x') + std::to_string(i));
      rot.flush();
    }
    expect("current file not present after rotation", fs::exists(rotDir + "/rot.ndjson"));
    expect("rotated file .1 not present", fs::exists(rotDir + "/rot.ndjson.1"));
    expect("keep count exceeded; .4 should not exist (kept=3)", !fs::exists(rotDir + "/rot.ndjson.4"));
  } catch (const selftest::Recorder::Stopped&) {
    return 1;
  }
  // The sink and the logger ended with the try block, before their folder goes. Errors in the
  // clean-up are ignored, since the checks have already passed.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::remove_all(rotDir, ignored);
  selftest::writeStdoutLine("TTS_LOG_SELFTEST: ok");
  return 0;
}

namespace selftest {

int runLogSelfTest(const std::string&) { return Log::runSelftest(); }

}  // namespace selftest
}  // namespace murla
