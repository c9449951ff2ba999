// The coordinator's session rules on their own: folder names, the state
// file's session lists read from whatever another program left there, the
// auto-attach window's edges, the edits of "sessions" keeping foreign keys,
// and the seed of a new attach.
#include "app/coordinator/session_rules.h"
#include "core/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace murla::app {
namespace {

using ports::AttachedSession;
using ports::DiscoveredRow;

// Every "/" turns into one "-", with neighbours and a trailing slash kept, so "//x" gives "--x"
// and "/a/b/" gives "-a-b-". The result starts with a dash even when the input has no leading
// slash: "a/b" gives "-a-b" and the empty string gives "-". Dots, underscores and spaces pass
// through unchanged.
TEST(CoordinatorRules, SanitizeCwdMapsFoldersToProjectNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Users/a/p", "-Users-a-p"}, {"/", "-"},       {"/a/b/", "-a-b-"}, {"", "-"},
      {"a/b", "-a-b"},              {"//x", "--x"},   {"/a.b_c d", "-a.b_c d"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SessionRules::sanitizeCwd(in), out) << in;
}

// An attached entry counts only if both id and cwd are strings, though cwd may be empty: "b"
// stays, while "c" (no cwd) and the entry with id 4 are dropped. An optional field of the wrong
// type doesn't cost the entry its place; it falls back to its default, so "e" with source 7 and
// branch false reads as "claude-code" and "".
TEST(CoordinatorRules, SessionListsSkipOrDefaultWhatIsMissingOrMistyped) {
  const Json obj = json::parseObject(R"({
    "sessions": [
      {"id": "a", "cwd": "/x"},
      {"id": "b", "cwd": "", "source": "codex", "branch": "main"},
      {"id": "c"},
      {"id": 4, "cwd": "/y"},
      {"id": "e", "cwd": "/z", "source": 7, "branch": false}
    ],
    "discoveredSessions": [
      {"sessionId": "s1", "id": "ignored", "mtimeMs": 12.5, "active": true, "title": "T"},
      {"id": "s2", "source": "gemini", "mtimeMs": "soon"},
      {"cwd": "/no-id"}
    ]})").value();
  const SessionLists lists = SessionRules::readSessions(obj);
  ASSERT_EQ(lists.attached.size(), 3u);
  EXPECT_EQ(lists.attached[0], (AttachedSession{"a", "/x", "claude-code", "", ""}));
  EXPECT_EQ(lists.attached[1], (AttachedSession{"b", "", "codex", "main", ""}));
  EXPECT_EQ(lists.attached[2], (AttachedSession{"e", "/z", "claude-code", "", ""}));
  ASSERT_EQ(lists.discovered.size(), 2u);
  // "sessionId" wins over "id" when a row has both; "id" alone is enough for the second row, and
  // the third, with neither, is dropped.
  EXPECT_EQ(lists.discovered[0].id, "s1");
  EXPECT_EQ(lists.discovered[0].mtimeMs, 12.5);
  EXPECT_TRUE(lists.discovered[0].active);
  EXPECT_EQ(lists.discovered[0].title, "T");
  EXPECT_EQ(lists.discovered[1].source, "gemini");
  // A modification time that is no number, here "soon", reads as 0, the oldest possible, and the
  // row is still listed.
  EXPECT_EQ(lists.discovered[1].mtimeMs, 0);

  // Arrays holding anything but objects, and files that are no object, give none.
  for (const char* text : {R"({"sessions": [{"id": "a", "cwd": "/x"}, 3]})", R"({"sessions": {"id": "a"}})",
                           R"([{"id": "a", "cwd": "/x"}])", R"("text")"}) {
    // Parsed with json::parse because two of the texts are valid JSON but not objects. The
    // assertion below makes sure an empty list comes from readSessions and not from a text that
    // failed to parse.
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << text;
    // One stray element empties the whole list: the 3 in the first text takes the well-formed
    // entry "a" with it.
    EXPECT_TRUE(SessionRules::readSessions(*parsed).attached.empty()) << text;
  }
}

TEST(CoordinatorRules, AutoAttachWindowEdges) {
  // The time is passed in, so the edges are exact whatever the clock says: with 5,000,000 as now,
  // a row at 4,100,000 is still in the window and one at 4,099,999 is out.
  const double now = 5'000'000;
  auto row = [](const char* id, double mtime) {
    DiscoveredRow r;
    r.id = id;
    r.mtimeMs = mtime;
    return r;
  };
  struct Case {
    const char* why;
    std::vector<DiscoveredRow> rows;
    std::optional<std::string> expected;
  };
  // The window is 900,000 ms with its edge included, and a time ahead of now counts as fresh. In
  // the last case "b" is 2,000,000 ms old, so "a" is still the sole candidate despite the second
  // row.
  const Case cases[] = {
      {"exactly at the window", {row("a", now - 900'000)}, "a"},
      {"one millisecond past it", {row("a", now - 900'001)}, std::nullopt},
      {"in the future", {row("a", now + 60'000)}, "a"},
      {"a stale second row does not count", {row("a", now), row("b", now - 2'000'000)}, "a"},
  };
  for (const auto& k : cases) {
    auto got = SessionRules::soleAutoAttachCandidate({}, k.rows, now);
    EXPECT_EQ(got ? std::optional<std::string>(got->id) : std::nullopt, k.expected) << k.why;
  }
}

// The edits run one after another on the same object, so the indexes and sizes checked further
// down depend on the steps before them.
TEST(CoordinatorRules, SessionEditsKeepEverythingElse) {
  Json obj = json::parseObject(R"({"voice": "bf_emma",
    "sessions": [{"id": "a", "cwd": "/x", "extra": 1}, {"id": "b", "cwd": "/y"}, {"id": "a", "cwd": "/x2"}]})")
                 .value();
  // Both entries with id "a", at 0 and 2, get the offset; the one between them gains no key.
  SessionRules::setOffset(obj, "a", 99);
  EXPECT_EQ(obj["sessions"][0]["offset"], 99);
  EXPECT_EQ(obj["sessions"][0]["extra"], 1);
  EXPECT_EQ(obj["sessions"][2]["offset"], 99);
  EXPECT_FALSE(obj["sessions"][1].contains("offset"));

  const AttachPlan plan{"/t/b.jsonl", "claude-code", 5};
  // "b" is already listed, so the append reports false and the array keeps its three entries.
  EXPECT_FALSE(SessionRules::appendSession(obj, {"b", "/y", "", "claude-code", "", ""}, plan, 1));
  EXPECT_EQ(obj["sessions"].size(), 3u);
  // The plan's last field, 5, becomes the new entry's offset and the last argument its attachedAt.
  // The empty title is left out as a key instead of being stored as "".
  EXPECT_TRUE(SessionRules::appendSession(obj, {"c", "/z", "", "", "dev", ""}, plan, 1234));
  const Json& added = obj["sessions"][3];
  EXPECT_EQ(added["branch"], "dev");
  EXPECT_FALSE(added.contains("title"));
  EXPECT_EQ(added["attachedAt"], 1234);
  EXPECT_EQ(added["offset"], 5);

  // Removal takes every entry with the id: of the four now listed, both "a" entries go, leaving
  // "b" and "c".
  SessionRules::removeSession(obj, "a");
  ASSERT_EQ(obj["sessions"].size(), 2u);
  EXPECT_EQ(obj["voice"], "bf_emma");

  // An offset for a file without a usable "sessions" changes nothing.
  for (const char* text : {R"({})", R"({"sessions": 3})", R"({"sessions": [1, 2]})"}) {
    Json other = json::parseObject(text).value();
    const Json copy = other;
    SessionRules::setOffset(other, "a", 5);
    EXPECT_EQ(other, copy) << text;
  }
  Json broken = json::parseObject(R"({"sessions": "nope", "keep": true})").value();
  // Unlike setOffset, a removal replaces a "sessions" that is no array with an empty one, leaving
  // the other keys as they were.
  SessionRules::removeSession(broken, "a");
  EXPECT_EQ(broken["sessions"], Json::array());
  EXPECT_EQ(broken["keep"], true);
}

TEST(CoordinatorRules, TranscriptPathTakesTheFirstEntryThatNamesOne) {
  const Json obj = json::parseObject(R"({"sessions": [
      {"id": "a", "transcript": ""}, {"id": "a"}, {"id": "a", "transcript": "/t/2"}, {"id": "a", "transcript": "/t/3"}]})")
                       .value();
  // The empty transcript and the entry without one are passed over, and the search stops at "/t/2"
  // without reaching "/t/3".
  EXPECT_EQ(SessionRules::transcriptPathIn(obj, "a"), "/t/2");
  EXPECT_EQ(SessionRules::transcriptPathIn(obj, "b"), std::nullopt);
}

TEST(CoordinatorRules, TheSeedIsTheNewestSpokenAssistantMessage) {
  const std::string dir = std::filesystem::temp_directory_path() / "coord-seed";
  std::filesystem::create_directories(dir);
  // The record's uuid and its message id differ ("u-1" against "m-u-1"), so the cases also pin
  // down that the seed's messageId is the uuid.
  auto line = [](const std::string& uuid, const std::string& text) {
    return R"({"type":"assistant","uuid":")" + uuid +
           R"(","timestamp":"2026-06-06T10:00:00.000Z","message":{"id":"m-)" + uuid +
           R"(","content":[{"type":"text","text":")" + text + R"("}]}})" + "\n";
  };
  struct Case {
    const char* why;
    std::string content;
    const char* source;
    std::optional<std::string> id;
  };
  // Only the newest message is considered: when "**ok**" proves too short after cleaning, the long
  // enough "u-1" before it isn't used instead. The last two cases hold a message that would
  // qualify, so only the source can be why there is no seed.
  const Case cases[] = {
      {"newest of two", line("u-1", "The older reply, long enough.") + line("u-2", "The newest reply, long enough."),
       "claude-code", "u-2"},
      {"too short once cleaned", line("u-1", "Long enough reply here.") + line("u-2", "**ok**"), "claude-code",
       std::nullopt},
      {"no assistant message", R"({"type":"user","uuid":"u","message":{"content":"hi"}})" "\n", "claude-code",
       std::nullopt},
      {"source without a backward reader", line("u-1", "The newest reply, long enough."), "cline", std::nullopt},
      {"unknown source", line("u-1", "The newest reply, long enough."), "nonsense", std::nullopt},
  };
  for (const auto& k : cases) {
    const std::string path = dir + "/t.jsonl";
    // The unnamed stream closes at the end of this statement, so the content is on disk before the
    // seed is looked for; truncating clears the previous case's text.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << k.content;
    auto seed = SessionRules::previousMessageToSeed(path, k.source);
    EXPECT_EQ(seed ? std::optional<std::string>(seed->messageId) : std::nullopt, k.id) << k.why;
  }
  std::filesystem::remove_all(dir);
}

// Bounded by a reader's cursor, the seed is the newest message the transcript
// held when the cursor stood at its end: what was written later is not.
TEST(CoordinatorRules, TheSeedIsLookedForBeforeTheCursorItIsGiven) {
  const std::string dir = std::filesystem::temp_directory_path() / "coord-seed-bound";
  std::filesystem::create_directories(dir);
  using transcripts::TailOffset;
  auto line = [](const std::string& uuid) {
    return R"({"type":"assistant","uuid":")" + uuid + R"(","message":{"content":[{"type":"text","text":"Reply )" +
           uuid + R"(, long enough to speak."}]}})" + "\n";
  };
  const std::string lines = dir + "/t.jsonl";
  const std::string first = line("u-1"), second = line("u-2");
  std::ofstream(lines, std::ios::binary | std::ios::trunc) << first << second << line("u-3");
  // Bounds are built from the lengths of the written lines, so they fall exactly on line ends even
  // if the record's text changes.
  const auto at = [](std::size_t n) { return TailOffset::byte(static_cast<std::int64_t>(n)); };

  // A Gemini session document: its cursor counts elements.
  const std::string document = dir + "/session-2026-06-06T10-00-bound.json";
  Json messages = Json::array();
  for (const char* id : {"g-1", "g-2", "g-3"})
    messages.push_back({{"id", id}, {"type", "gemini"}, {"timestamp", "2026-06-06T10:00:00Z"},
                        {"content", std::string("Reply ") + id + ", long enough to speak."}});
  std::ofstream(document, std::ios::binary | std::ios::trunc)
      << Json{{"sessionId", "bound"}, {"projectHash", "ab"}, {"messages", messages}}.dump();

  struct Case {
    const char* why;
    std::string path;
    const char* source;
    TailOffset upTo;
    std::optional<std::string> id;
  };
  // A line counts only if it ends at or before the cursor: 20 bytes into the second line, the
  // answer is still "u-1". A byte cursor beyond the end takes the whole file. A message index
  // means nothing for a file of lines and sets no bound, hence "u-3" and not "u-1". For the
  // document, index 2 admits two elements, so "g-2" is the newest.
  const Case cases[] = {
      {"at the end", lines, "claude-code", at(first.size() + second.size() + line("u-3").size()), "u-3"},
      {"after the second line", lines, "claude-code", at(first.size() + second.size()), "u-2"},
      {"inside the second line", lines, "claude-code", at(first.size() + 20), "u-1"},
      {"before every line", lines, "claude-code", at(0), std::nullopt},
      {"past the end", lines, "claude-code", at(1'000'000), "u-3"},
      {"a cursor of another kind", lines, "claude-code", TailOffset::messageIndex(1), "u-3"},
      {"two elements of the document", document, "gemini", TailOffset::messageIndex(2), "g-2"},
      {"the whole document", document, "gemini", TailOffset::messageIndex(3), "g-3"},
  };
  for (const auto& k : cases) {
    auto seed = SessionRules::previousMessageToSeed(k.path, k.source, k.upTo);
    EXPECT_EQ(seed ? std::optional<std::string>(seed->messageId) : std::nullopt, k.id) << k.why;
  }

  // An Aider history, read whole, is bounded by bytes too (its ids are
  // digests: the replies are told apart by their text).
  const std::string aider = dir + "/.aider.chat.history.md";
  // Kept as its own string because its size is the byte position where the second turn begins,
  // used as the bound below.
  const std::string firstTurn = "#### 2026-05-03 08:00:00\n> do it\n\n#### aider response\nThe first reply, long enough.\n";
  std::ofstream(aider, std::ios::binary | std::ios::trunc)
      << firstTurn << "#### 2026-05-03 08:01:00\n> more\n\n#### aider response\nThe second reply, long enough.\n";
  // Has to follow the write, which would set the file's time to the present again.
  std::filesystem::last_write_time(aider, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
  const auto bounded = SessionRules::previousMessageToSeed(aider, "aider", at(firstTurn.size()));
  // A missing seed compares as an empty string, so it fails the expectation without an empty
  // optional being dereferenced.
  EXPECT_EQ(bounded ? bounded->text : "", "The first reply, long enough.");
  const auto whole = SessionRules::previousMessageToSeed(aider, "aider", at(1'000'000));
  EXPECT_EQ(whole ? whole->text : "", "The second reply, long enough.");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace murla::app
