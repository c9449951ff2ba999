// The pronunciation lexicon suite: matching, validation, the profile file,
// the cache, the default folder, and a parity run over the shared fixture.
#include "core/check_recorder.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "narration/text/lexicon.h"
#include "platform/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace murla::selftest {

namespace {

using Entry = Lexicon::Entry;
using Entries = std::vector<Entry>;

constexpr const char* kTag = "[lexicon]";

// Compiles the entries afresh on each call and touches neither file nor cache, so the matching
// checks don't depend on one another.
std::string applied(const Entries& entries, const std::string& text) {
  return Lexicon::apply(text, Lexicon::compile(entries));
}

// Gives a different match for each number ("w0", "w1" and so on), so that a count of the entries
// can't be changed by duplicates.
Entry generatedEntry(int i) { return {"w" + std::to_string(i), "s"}; }

// Uses the non-throwing form of remove_all and drops the error, so a folder that was not created
// or can't be deleted doesn't affect the result of the suite.
void removeAll(const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
}

// A fixture array that is present, non-empty and holds only objects.
const Json* objectArray(const Json& root, const char* key) {
  // The result is borrowed from the root object, which must outlive it. Null stands for a missing,
  // empty or mixed array alike, so callers need a single test.
  const Json* array = json::getArray(root, key);
  if (!array || array->empty()) return nullptr;
  for (const Json& element : *array) {
    if (!element.is_object()) return nullptr;
  }
  return array;
}

}  // namespace

// Runs three groups in order. The A checks work in memory, the B checks share one profile folder
// and build on what the previous step left there, and the C checks read the shared fixture. Moving
// a B step changes what the later ones find.
int runLexiconSelfTest(const std::string&) {
  Counts counts;
  const Recorder check = Recorder::verdict(counts, kTag, Recorder::Detail::ParenOnFail);

  // Matching.
  const Entry nginx{"nginx", "engine x"};
  check("A1: whole-token match replaces", applied({nginx}, "restart nginx now") == "restart engine x now");
  check("A2: no match inside a larger word", applied({nginx}, "nginxlike tools") == "nginxlike tools");
  check("A3: underscore is a word char (blocks)",
        applied({nginx}, "my_nginx and nginx_conf") == "my_nginx and nginx_conf");
  check("A4: digit boundary blocks", applied({{"k8s", "kubernetes"}}, "the k8s2 cluster") == "the k8s2 cluster");
  check("A5: case-insensitive, say kept literal", applied({nginx}, "NGINX and Nginx") == "engine x and engine x");
  // Both entries match at "nginx", and the longer one wins although it is listed second.
  check("A6: longest match wins at a position",
        applied({nginx, {"nginx config", "proxy config"}}, "edit the nginx config") == "edit the proxy config");
  // Matching ignores case, so both entries fit both words with equal length. The first in the list
  // wins each time, giving "one one".
  check("A7: length tie broken by file order", applied({{"abc", "one"}, {"ABC", "two"}}, "abc ABC") == "one one");
  // The "b" produced from "a" must not be turned into "c" by the second entry.
  check("A8: replacement output is NOT re-scanned", applied({{"a", "b"}, {"b", "c"}}, "a") == "b");
  // Only the word goes: "um hello um" keeps the space on either side of "hello".
  check("A9: empty say deletes the word, whitespace kept", applied({{"um", ""}}, "um hello um") == " hello ");
  check("A10: regex metachars in match are literal",
        applied({{"c++", "see plus plus"}}, "I like c++ a lot") == "I like see plus plus a lot");

  // Direct checks.
  check("A11: empty entries compile to nil", Lexicon::compile({}) == nullptr);
  check("A12: nil compiled is identity", Lexicon::apply("nginx", nullptr) == "nginx");
  // validateEntry returns an empty optional for a valid entry and a value for a rejected one,
  // hence the negation. Both limits are inclusive, at 64 for the match and 256 for the
  // replacement, and each is tested on its last valid and first invalid length.
  check("A13: match of 64 chars is valid", !Lexicon::validateEntry(std::string(64, 'a'), "x"));
  check("A14: match of 65 chars is invalid", Lexicon::validateEntry(std::string(65, 'a'), "x").has_value());
  check("A15: empty match is invalid", Lexicon::validateEntry("", "x").has_value());
  check("A16: whitespace-only match is invalid", Lexicon::validateEntry("  \t", "x").has_value());
  check("A17: empty say is valid", !Lexicon::validateEntry("um", ""));
  check("A18: say of 256 chars is valid", !Lexicon::validateEntry("x", std::string(256, 's')));
  check("A19: say of 257 chars is invalid", Lexicon::validateEntry("x", std::string(257, 's')).has_value());
  Entries many;
  // The bound is inclusive, so this makes 501 entries, one more than sanitize may keep.
  for (int i = 0; i <= 500; ++i) many.push_back(generatedEntry(i));
  check("A20: entries capped at 500", Lexicon::sanitize(many).size() == 500);
  // The blank matches go straight to compile, without a call to sanitize here, and must not stop
  // the valid entry beside them from working.
  check("A21: invalid entries silently skipped",
        applied({{"", "nope"}, {" ", "nope"}, nginx}, "nginx up") == "engine x up");

  // The profile file.
  const std::string tmp = platform::tempDir();
  // The names are joined to the temp path without a separator, so they land inside that folder
  // only if tempDir() ends with a slash. The random ids keep parallel runs apart.
  const std::string testDir = tmp + "tts-lexicon-test-" + ids::uuid();
  const std::string homeDir = tmp + "tts-lexicon-home-" + ids::uuid();
  const std::string parityDir = tmp + "tts-lexicon-parity-" + ids::uuid();
  const std::vector<std::string> scratch = {testDir, parityDir, homeDir};

  // Nothing has created testDir yet, so this covers a missing folder as well as a missing file.
  check("B1: missing file loads empty", Lexicon::load(testDir).empty());
  check("B2: missing file applies as identity", Lexicon::applyToSynthText("nginx", testDir) == "nginx");
  {
    std::error_code ec;
    std::filesystem::create_directories(testDir, ec);
  }
  // Writes the file directly, because save() would not produce broken content. The folder has to
  // exist by now.
  files::writeAtomically(Lexicon::profilePath(testDir), "{ this is not json", {0644, files::Sync::None});
  check("B3: corrupt file loads empty", Lexicon::load(testDir).empty());
  // This is valid JSON, but "lexicon" holds a number instead of a list, so it gets past the parser
  // and tests the shape check.
  files::writeAtomically(Lexicon::profilePath(testDir), R"({"version":1,"lexicon":42})", {0644, files::Sync::None});
  check("B4: wrong-shape lexicon loads empty", Lexicon::load(testDir).empty());

  const Entries saved = Lexicon::save(testDir, {nginx, {"um", ""}});
  check("B5: save returns the sanitized entries", saved.size() == 2);
  check("B6: save/load round-trips", Lexicon::load(testDir) == saved);
  // The same folder was already queried in B2, when it had no file. A cache that kept that answer
  // would return the text unchanged. The trailing space is what remains after "um" is deleted.
  check("B7: cached apply picks up the save", Lexicon::applyToSynthText("nginx um", testDir) == "engine x ");
  {
    // addEntry gives an empty result on success. The count stays at 2 because "NGINX" takes the
    // place of "nginx" and "um" is still there.
    const bool added = !Lexicon::addEntry("NGINX", "n g i n x", testDir);
    const bool sameCount = Lexicon::load(testDir).size() == 2;
    const bool rewrites = Lexicon::applyToSynthText("nginx", testDir) == "n g i n x";
    check("B8: addEntry replaces case-insensitively", added && sameCount && rewrites);
  }
  {
    const bool removed = Lexicon::removeEntry("nginx", testDir);
    const bool oneLeft = Lexicon::load(testDir).size() == 1;
    const bool identity = Lexicon::applyToSynthText("nginx", testDir) == "nginx";
    check("B9: removeEntry removes", removed && oneLeft && identity);
  }
  check("B10: removeEntry on absent match is a no-op", !Lexicon::removeEntry("nope", testDir));
  {
    // save() replaces the whole list and doesn't merge: the "um" entry left by B9 is gone
    // afterwards, and only nginx loads back.
    const Entries kept = Lexicon::save(testDir, {{" ", "x"}, nginx});
    check("B11: invalid entries are dropped on save", kept.size() == 1 && Lexicon::load(testDir) == Entries{nginx});
  }

  ::setenv("HOME", homeDir.c_str(), 1);
  // HOME now points to a scratch folder, which keeps the default-folder checks away from the
  // user's own profile. It stays redirected for whatever runs later in this process.
  check("B12: defaultDirectory is $HOME/.claude/tts", Lexicon::defaultDirectory() == homeDir + "/.claude/tts");
  // homeDir has not been created, so save() has to make the whole path itself.
  Lexicon::save(Lexicon::defaultDirectory(), {{"k8s", "kubernetes"}});
  check("B13: profile.json lands in the state dir",
        std::filesystem::exists(homeDir + "/.claude/tts/profile.json"));
  check("B14: default-dir cached apply picks it up",
        Lexicon::applyToSynthText("deploy to k8s") == "deploy to kubernetes");

  // Parity with the companion tool over the shared fixture.
  const char* rootEnv = std::getenv("TTS_REPO_ROOT");
  std::string root;
  if (rootEnv) {
    root = rootEnv;
  } else {
    std::error_code ec;
    root = std::filesystem::current_path(ec).string();
  }
  // This variable names the fixture folder itself and takes precedence over the root worked out
  // above.
  const char* fixturesEnv = std::getenv("TTS_LEXICON_FIXTURES");
  const std::string fixtureDir = fixturesEnv ? std::string(fixturesEnv) : root + "/tasks/fixtures/lexicon";
  const std::string fixturePath = fixtureDir + "/cases.json";

  std::optional<Json> fixture;
  // An unreadable file, text that isn't a JSON object and an unusable array all end as null
  // pointers below. A missing fixture therefore fails the suite instead of skipping the parity
  // run.
  if (auto bytes = files::read(fixturePath)) fixture = json::parseObject(*bytes);
  const Json* lexiconArray = fixture ? objectArray(*fixture, "lexicon") : nullptr;
  const Json* casesArray = fixture ? objectArray(*fixture, "cases") : nullptr;
  if (!lexiconArray || !casesArray) {
    writeStderrLine(std::string(kTag) + " FAIL could not read parity fixture at " + fixturePath);
    writeStderrLine(std::string(kTag) + " 1 failed");
    return 1;
  }

  Entries fixtureEntries;
  for (const Json& object : *lexiconArray) {
    auto match = json::getString(object, "match");
    auto say = json::getString(object, "say");
    // A malformed entry is recorded as a failure and the loop goes on, so one run reports all of
    // them.
    if (match && say) {
      check("C0: fixture entry \"" + *match + "\" is valid", !Lexicon::validateEntry(*match, *say));
      fixtureEntries.push_back({*match, *say});
    } else {
      check("C0: fixture entry has string match/say", false, json::compact(object).value_or("?"));
    }
  }
  const Lexicon::CompiledPtr compiled = Lexicon::compile(fixtureEntries);
  // compile() returns null when it has no entries, and apply() with null returns its input
  // unchanged, so going on would only report misleading mismatches.
  if (!compiled) {
    writeStderrLine(std::string(kTag) + " FAIL fixture lexicon did not compile");
    return 1;
  }

  struct Case {
    std::string in;
    std::string out;
  };
  // Keeps the cases with both strings, whether they passed or not, for the second run after the
  // round trip.
  std::vector<Case> usable;
  for (const Json& object : *casesArray) {
    const std::string name = json::getString(object, "name").value_or("(unnamed)");
    auto in = json::getString(object, "in");
    auto out = json::getString(object, "out");
    if (in && out) {
      const std::string result = Lexicon::apply(*in, compiled);
      check("C: " + name, result == *out, "got \"" + result + "\" want \"" + *out + "\"");
      usable.push_back({*in, *out});
    } else {
      check("C: case \"" + name + "\" has string in/out", false);
    }
  }

  Lexicon::save(parityDir, fixtureEntries);
  const Entries reloaded = Lexicon::load(parityDir);
  // This is an exact comparison, so an entry that save() drops or alters shows up here.
  check("C: round-trip load preserves fixture entries", reloaded == fixtureEntries);
  const Lexicon::CompiledPtr recompiled = Lexicon::compile(reloaded);
  if (!recompiled) {
    check("C: round-trip lexicon compiles", false);
  } else {
    bool identical = true;
    // Compares with the fixture's expected text, not with the first run's output, so a case that
    // failed above fails here too.
    for (const Case& c : usable) identical = identical && Lexicon::apply(c.in, recompiled) == c.out;
    check("C: round-trip outputs identical", identical);
  }

  removeAll(scratch);
  writeStderrLine(allPassedSummaryLine(kTag, counts));
  return exitStatus(counts);
}

}  // namespace murla::selftest
