// Where a session's narration resumes: the stored form (every cursor kind
// comes back as it was; anything malformed is refused as a whole) and the
// plan for the first read after a restart (heard messages stay silent, the
// rest of the backlog is spoken in order with the chunks already heard left
// out, and of what was written meanwhile only the newest is spoken).
#include "core/json.h"
#include "transcripts/resume_point.h"

#include <gtest/gtest.h>

#include <map>

namespace murla::transcripts {
namespace {

ResumePoint pointOf(const char* text) {
  auto parsed = ResumePoint::fromJson(*json::parse(text));
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(ResumePoint{});
}

// Two points are the same exactly when they are stored the same: each
// pair of a table of points that differ in one field each is compared both
// ways.
TEST(ResumePoint, PointsAreEqualWhenStoredAlike) {
  const auto names = [](std::vector<std::string> n) {
    return std::make_shared<const std::vector<std::string>>(std::move(n));
  };
  const auto held = [](std::string name) {
    return std::make_shared<const std::vector<TailOffset::Held>>(std::vector<TailOffset::Held>{{std::move(name), 0, 0, ""}});
  };
  // Files listed when the clock read 30: the cursor at 40 is ahead of it.
  const auto listed = [](std::int64_t listedAtMs, std::map<std::string, std::int64_t> files) {
    auto accounted = std::make_shared<TailOffset::Accounted>();
    accounted->listedAtMs = listedAtMs;
    accounted->files = std::move(files);
    return accounted;
  };
  std::vector<ResumePoint> points(21);
  for (auto& p : points) {
    p.from = TailOffset::byte(40).withRecordMark(7);
    p.spoken = "10";
    p.next = "u-3";
    p.nextChunks = 1;
  }
  points[1].from = TailOffset::byte(41).withRecordMark(7);
  points[2].from = TailOffset::byte(40).withRecordMark(8);
  points[3].from = TailOffset::byte(40);
  points[4].from = TailOffset::messageIndex(40);
  points[5].spoken = "11";
  points[6].next = "u-4";
  points[7].nextChunks = 2;
  points[8].primed = ResumePoint::Primed{"seed", 1};
  points[9].primed = ResumePoint::Primed{"seed", 2};
  points[10].from = TailOffset::unixMs(40);
  points[11].from = TailOffset::unixMs(40, names({"a.json"}));
  points[12].from = TailOffset::unixMs(40, names({"b.json"}));
  points[13].from = TailOffset::unixMs(40, names({"a.json"}));  // another list, the same names
  points[14].from = TailOffset::unixMs(40, nullptr, held("a.json"));
  points[15].from = TailOffset::unixMs(40, nullptr, held("b.json"));
  points[16].from = TailOffset::unixMs(40, nullptr, nullptr, listed(30, {{"a.json", 20}, {"b.json", 40}}));
  points[17].from = TailOffset::unixMs(40, nullptr, nullptr, listed(30, {{"a.json", 20}, {"c.json", 40}}));
  // Listed after its time: nothing more to store than the time.
  points[18].from = TailOffset::unixMs(40, nullptr, nullptr, listed(50, {{"a.json", 20}, {"b.json", 40}}));
  points[19].heard = "a-8";
  points[20].heard = "a-9";
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (std::size_t j = 0; j < points.size(); ++j) {
      EXPECT_EQ(points[i] == points[j], points[i].toJson() == points[j].toJson()) << i << " and " << j;
    }
  }
  EXPECT_TRUE(points[11] == points[13]);
  EXPECT_TRUE(points[10] == points[18]);
  EXPECT_FALSE(points[0] == points[3]);
  EXPECT_FALSE(points[10] == points[14]);
  EXPECT_FALSE(points[10] == points[16]);
}

TEST(ResumePoint, EveryCursorKindComesBackAsStored) {
  ResumePoint bytes;
  bytes.from = TailOffset::byte(1234);
  bytes.spoken = "100";
  bytes.next = "u-2";
  bytes.nextChunks = 3;

  ResumePoint index;
  index.from = TailOffset::messageIndex(7);
  index.primed = ResumePoint::Primed{"seed", 2};

  ResumePoint times;
  times.from = TailOffset::unixMs(1780000000123, std::make_shared<std::vector<std::string>>(
                                                     std::vector<std::string>{"msg_1.json", "msg_2.json"}));
  times.spoken = "0";
  times.next = "msg_3";

  ResumePoint timesWithoutNames;
  timesWithoutNames.from = TailOffset::unixMs(5);

  // A time ahead of the clock the files were listed by: the last time that
  // was not, and the files from there on, come back with it.
  ResumePoint timesAhead;
  auto accounted = std::make_shared<TailOffset::Accounted>();
  accounted->listedAtMs = 1780000000000;
  accounted->files = {{"msg_1.json", 1779999999000}, {"msg_2.json", 1780000000000}, {"msg_3.json", 1780003600000}};
  timesAhead.from = TailOffset::unixMs(1780003600000, nullptr, nullptr, accounted);

  for (const ResumePoint& point : {bytes, index, times, timesWithoutNames, timesAhead}) {
    const Json stored = *json::parse(*json::compact(point.toJson()));
    const auto back = ResumePoint::fromJson(stored);
    ASSERT_TRUE(back) << stored.dump();
    EXPECT_EQ(*back, point) << stored.dump();
    EXPECT_EQ(back->from.kind(), point.from.kind());
    EXPECT_EQ(back->from.intValue(), point.from.intValue());
  }
  const auto names = ResumePoint::fromJson(times.toJson())->from.deliveredAtCursor();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"msg_1.json", "msg_2.json"}));
  EXPECT_FALSE(ResumePoint::fromJson(timesWithoutNames.toJson())->from.deliveredAtCursor())
      << "unknown names must stay unknown: every file of that millisecond then counts as read";
  const Json ahead = timesAhead.toJson();
  EXPECT_EQ(json::getInteger(ahead, "floor"), std::optional<long long>(1780000000000));
  EXPECT_EQ(ahead.value("ahead", Json()), Json({{"msg_2.json", 1780000000000}, {"msg_3.json", 1780003600000}}));
  EXPECT_FALSE(times.toJson().contains("ahead")) << "a time not ahead of the clock stores nothing more";
}

// A time ahead of the clock is judged by the clock when the point is taken
// (here set back below the time since the files were listed): the point
// then keeps the last time not ahead of it as its floor, names the first 64
// files from there on and sums up the others; all of it comes back. A point
// whose summed-up files are malformed is refused.
TEST(ResumePoint, AheadOfTheClockItNamesTheFirstFilesAndSumsUpTheRest) {
  auto accounted = std::make_shared<TailOffset::Accounted>();
  accounted->listedAtMs = 20000;
  for (int i = 0; i < 100; ++i) accounted->files.emplace("f" + std::to_string(100 + i) + ".json", 1000 + i * 100);
  ResumePoint point;
  point.from = TailOffset::unixMs(10900, nullptr, nullptr, accounted);
  EXPECT_FALSE(point.toJson().contains("floor")) << "listed after its time, with no clock: nothing more to store";
  point.clockMs = 1500;
  const Json stored = point.toJson();
  EXPECT_EQ(json::getInteger(stored, "floor"), std::optional<long long>(1500));
  ASSERT_TRUE(stored.contains("ahead"));
  EXPECT_EQ(stored["ahead"].size(), 64u);
  EXPECT_TRUE(stored["ahead"].contains("f105.json"));
  EXPECT_TRUE(stored["ahead"].contains("f168.json"));
  EXPECT_FALSE(stored["ahead"].contains("f169.json"));
  ASSERT_TRUE(stored.contains("rest")) << stored.dump();
  EXPECT_EQ(json::getInteger(stored["rest"], "count"), std::optional<long long>(31));
  const auto back = ResumePoint::fromJson(*json::parse(*json::compact(stored)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, point);
  EXPECT_EQ(back->toJson(), stored);

  for (const char* rest : {R"({"count": -1, "digest": "0123456789abcdef"})", R"({"count": 3, "digest": "xyz"})",
                           R"({"count": 3})", R"([3])"}) {
    SCOPED_TRACE(rest);
    Json bad = stored;
    bad["rest"] = *json::parse(rest);
    EXPECT_FALSE(ResumePoint::fromJson(bad));
  }
  Json unnamed = stored;
  unnamed["ahead"] = Json::object();
  EXPECT_FALSE(ResumePoint::fromJson(unnamed)) << "files summed up after none named";
}

// A byte cursor keeps the mark of the record that ends at it; an entry
// written before marks were kept still loads, as a cursor without one.
TEST(ResumePoint, ARecordMarkIsKeptAndAnEntryWithoutOneStillLoads) {
  ResumePoint marked;
  marked.from = TailOffset::byte(657).withRecordMark(0x0123456789abcdefULL);
  marked.spoken = "0";
  marked.next = "u-9";
  const Json stored = *json::parse(*json::compact(marked.toJson()));
  EXPECT_EQ(json::getString(stored, "fromDigest"), std::optional<std::string>("0123456789abcdef")) << stored.dump();
  const auto back = ResumePoint::fromJson(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->from.recordMark(), std::optional<std::uint64_t>(0x0123456789abcdefULL));
  EXPECT_EQ(*back, marked);

  const ResumePoint older = pointOf(R"({"from": 657, "kind": "byte", "spoken": "0", "next": "u-9", "nextChunks": 0})");
  EXPECT_EQ(older.from, TailOffset::byte(657));
  EXPECT_FALSE(older.from.recordMark());
  EXPECT_FALSE(older.toJson().contains("fromDigest")) << "nothing is made up for it";
}

// A byte cursor also keeps the digest of the bytes before it, with which a
// later run tells that the transcript still holds what was read; an entry
// written with the record mark alone still loads, as a cursor with that.
TEST(ResumePoint, TheDigestOfTheBytesBeforeTheCursorIsKeptAndAnEntryWithoutOneStillLoads) {
  ResumePoint marked;
  marked.from = TailOffset::byte(657).withRecordMark(0x0123456789abcdefULL).withWindowMark(0xfedcba9876543210ULL);
  const Json stored = *json::parse(*json::compact(marked.toJson()));
  EXPECT_EQ(json::getString(stored, "fromWindow"), std::optional<std::string>("fedcba9876543210")) << stored.dump();
  const auto back = ResumePoint::fromJson(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->from.windowMark(), std::optional<std::uint64_t>(0xfedcba9876543210ULL));
  EXPECT_EQ(back->from.recordMark(), std::optional<std::uint64_t>(0x0123456789abcdefULL));
  EXPECT_EQ(*back, marked);
  ResumePoint other = marked;
  other.from = other.from.withWindowMark(0x1ULL);
  EXPECT_FALSE(other == marked) << "a point whose digest moved is told again";

  const ResumePoint older = pointOf(
      R"({"from": 657, "kind": "byte", "spoken": "", "next": "", "nextChunks": 0, "fromDigest": "0123456789abcdef"})");
  EXPECT_EQ(older.from.recordMark(), std::optional<std::uint64_t>(0x0123456789abcdefULL));
  EXPECT_FALSE(older.from.windowMark());
  EXPECT_FALSE(older.toJson().contains("fromWindow")) << "nothing is made up for it";
  for (const char* bad : {R"({"from": 1, "kind": "byte", "spoken": "", "next": "", "nextChunks": 0, "fromWindow": 12})",
                          R"({"from": 1, "kind": "byte", "spoken": "", "next": "", "nextChunks": 0, "fromWindow": "01"})"})
    EXPECT_FALSE(ResumePoint::fromJson(*json::parse(bad))) << bad;
}

// The id of the message heard last goes with the point and comes back; an
// entry written before it was kept still loads, with none.
TEST(ResumePoint, TheMessageHeardLastIsKeptAndAnEntryWithoutOneStillLoads) {
  ResumePoint point;
  point.from = TailOffset::byte(657).withWindowMark(0xfedcba9876543210ULL);
  point.heard = "4f2c9a1e-5b7d-4c3e-9f10-2a6b8c0d1e2f";
  const Json stored = *json::parse(*json::compact(point.toJson()));
  EXPECT_EQ(json::getString(stored, "heard"), std::optional<std::string>(point.heard)) << stored.dump();
  const auto back = ResumePoint::fromJson(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->heard, point.heard);
  EXPECT_EQ(*back, point);

  const ResumePoint older = pointOf(
      R"({"from": 657, "kind": "byte", "spoken": "", "next": "", "nextChunks": 0, "fromWindow": "fedcba9876543210"})");
  EXPECT_EQ(older.heard, "");
  EXPECT_FALSE(older.toJson().contains("heard")) << "nothing is made up for it";
  EXPECT_FALSE(ResumePoint::fromJson(
      *json::parse(R"({"from": 1, "kind": "byte", "spoken": "", "next": "", "nextChunks": 0, "heard": ["a", "b"]})")));
}

TEST(ResumePoint, AnythingMalformedIsRefusedWhole) {
  const char* bad[] = {
      R"([])",
      R"("resume")",
      R"({})",
      R"({"from": -1, "kind": "byte", "spoken": "", "next": "", "nextChunks": 0})",
      R"({"from": 1.5, "kind": "byte", "spoken": "", "next": "", "nextChunks": 0})",
      R"({"from": 1, "kind": "lines", "spoken": "", "next": "", "nextChunks": 0})",
      R"({"from": 1, "spoken": "", "next": "", "nextChunks": 0})",
      R"({"from": 1, "kind": "byte", "spoken": "102", "next": "a", "nextChunks": 0})",
      R"({"from": 1, "kind": "byte", "spoken": 10, "next": "a", "nextChunks": 0})",
      R"({"from": 1, "kind": "byte", "spoken": "0", "nextChunks": 0})",
      R"({"from": 1, "kind": "byte", "spoken": "0", "next": "a", "nextChunks": -2})",
      R"({"from": 1, "kind": "unixMs", "names": ["a", 3], "spoken": "", "next": "", "nextChunks": 0})",
      R"({"from": 9, "kind": "unixMs", "floor": 5, "spoken": "", "next": "", "nextChunks": 0})",
      R"({"from": 9, "kind": "unixMs", "ahead": {"a": 9}, "spoken": "", "next": "", "nextChunks": 0})",
      R"({"from": 9, "kind": "unixMs", "floor": -5, "ahead": {"a": 9}, "spoken": "", "next": "", "nextChunks": 0})",
      R"({"from": 9, "kind": "unixMs", "floor": 5, "ahead": ["a"], "spoken": "", "next": "", "nextChunks": 0})",
      R"({"from": 9, "kind": "unixMs", "floor": 5, "ahead": {"a": "9"}, "spoken": "", "next": "", "nextChunks": 0})",
      R"({"from": 9, "kind": "unixMs", "floor": 5, "ahead": {"a": 1.5}, "spoken": "", "next": "", "nextChunks": 0})",
      R"({"from": 1, "kind": "byte", "spoken": "", "next": "", "nextChunks": 0, "primed": "seed"})",
      R"({"from": 1, "kind": "byte", "spoken": "", "next": "", "nextChunks": 0, "primed": {"chunks": 1}})",
      R"({"from": 1, "kind": "byte", "spoken": "", "next": "", "nextChunks": 0, "primed": {"id": "", "chunks": 1}})",
      R"({"from": 1, "kind": "byte", "spoken": "", "next": "", "nextChunks": 0, "fromDigest": 12})",
      R"({"from": 1, "kind": "byte", "spoken": "", "next": "", "nextChunks": 0, "fromDigest": "0123"})",
      R"({"from": 1, "kind": "byte", "spoken": "", "next": "", "nextChunks": 0, "fromDigest": "0123456789abcdeg"})",
  };
  for (const char* text : bad) EXPECT_FALSE(ResumePoint::fromJson(*json::parse(text))) << text;
}

TEST(ResumePoint, TheFirstReadAfterARestartSpeaksTheBacklogOnceAndTheNewestOfTheRest) {
  struct Case {
    const char* why;
    const char* point;
    std::vector<std::string> ids;
    // Per message: -1 silent, else spoken with that many chunks left out.
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"nothing pending: of what came meanwhile, the newest",
       R"({"from": 9, "kind": "byte", "spoken": "", "next": "", "nextChunks": 0})",
       {"a", "b", "c"},
       {-1, -1, 0}},
      {"nothing pending and nothing new", R"({"from": 9, "kind": "byte", "spoken": "", "next": "", "nextChunks": 0})",
       {},
       {}},
      {"cut off inside a message: its unheard chunks, then the rest of the backlog",
       R"({"from": 9, "kind": "byte", "spoken": "100", "next": "b", "nextChunks": 2})",
       {"a", "b", "c"},
       {-1, 2, 0}},
      {"backlog, then three written meanwhile",
       R"({"from": 9, "kind": "byte", "spoken": "10", "next": "b", "nextChunks": 0})",
       {"a", "b", "x", "y", "z"},
       {-1, 0, -1, -1, 0}},
      {"a message passed over by an earlier resume stays silent",
       R"({"from": 9, "kind": "byte", "spoken": "1001", "next": "b", "nextChunks": 1})",
       {"a", "b", "c", "d", "e", "f"},
       {-1, 1, 0, -1, -1, 0}},
      {"the transcript no longer holds the pending message there: taken as all new",
       R"({"from": 9, "kind": "byte", "spoken": "10", "next": "b", "nextChunks": 1})",
       {"p", "q", "r"},
       {-1, -1, 0}},
      {"the transcript ends before the pending message",
       R"({"from": 9, "kind": "byte", "spoken": "10", "next": "b", "nextChunks": 1})",
       {"a"},
       {0}},
  };
  for (const Case& c : cases) {
    const auto steps = pointOf(c.point).plan(c.ids);
    ASSERT_EQ(steps.size(), c.ids.size()) << c.why;
    std::vector<int> got;
    for (const auto& step : steps) got.push_back(step.speak ? static_cast<int>(step.chunksHeard) : -1);
    EXPECT_EQ(got, c.expected) << c.why;
  }
}

TEST(ResumePoint, ABarePositionHasNothingPendingAndTakesNoKind) {
  const ResumePoint point = ResumePoint::after(512);
  EXPECT_EQ(point.from, TailOffset::byte(512));
  EXPECT_TRUE(point.spoken.empty());
  EXPECT_FALSE(point.primed);
  const auto steps = point.plan({"a", "b"});
  EXPECT_FALSE(steps[0].speak);
  EXPECT_TRUE(steps[1].speak);
  EXPECT_EQ(ResumePoint::after(-4).from, TailOffset::byte(0));
}

}  // namespace
}  // namespace murla::transcripts
