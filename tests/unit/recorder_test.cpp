/*
 * Pins the exact text, the counting and the exit status of the self-test recorders. A recorder is
 * built on a Counts the test owns, and the tally is read from that object after the calls. The
 * first test asks lineFor for the text alone, the second calls recorders and captures standard
 * error, and the third formats totals made by hand.
 */
#include "selftest/recorder.h"

#include <gtest/gtest.h>

using namespace murla::selftest;

TEST(Recorder, LineFormsOfTheFamily) {
  Counts c;
  struct Case { Recorder r; bool ok; const char* detail; const char* line; };
  // The style decides whether the detail shows: passFail drops "ignored", while verdict adds "(d)"
  // to a failure by default and to a pass only with ParenAlways. An empty detail loses its
  // parentheses under ParenOnFail, but Spaced keeps the separating blank, as in "FAIL n ".
  const Case cases[] = {
      {Recorder::passFail(c, "[tailer]"), true, "", "[tailer] PASS n"},
      {Recorder::passFail(c, "[tailer]"), false, "ignored", "[tailer] FAIL n"},
      {Recorder::verdict(c, "[model-dl-cancel]"), true, "d", "[model-dl-cancel] n: ok"},
      {Recorder::verdict(c, "[model-dl-cancel]"), false, "d", "[model-dl-cancel] n: FAIL (d)"},
      {Recorder::verdict(c, "[export-diag-pipe]", Recorder::Detail::ParenAlways), true, "d", "[export-diag-pipe] n: ok (d)"},
      {Recorder::verdict(c, "[ducker]", Recorder::Detail::None), false, "d", "[ducker] n: FAIL"},
      {Recorder::failOnly(c, "[ctl-invocation]", Recorder::Detail::ParenOnFail), false, "", "[ctl-invocation] FAIL n"},
      {Recorder::failOnly(c, "[ctl-invocation]", Recorder::Detail::ParenOnFail), false, "got nil", "[ctl-invocation] FAIL n (got nil)"},
      {Recorder::failOnly(c, "[ctl-invocation]", Recorder::Detail::ParenOnFail), true, "x", ""},
      {Recorder::failOnly(c, "", Recorder::Detail::Spaced), false, "", "FAIL n "},
      {Recorder::failOnly(c, "", Recorder::Detail::None), false, "x", "FAIL n"},
      {Recorder::failColon(c), false, "", "FAIL: n "},
      {Recorder::attachPrev(c), false, "why", "[attach-prev] FAIL n (why)"},
      {Recorder::attachPrev(c), true, "why", "[attach-prev] PASS n"},
      {Recorder::ballot(c), false, "", "  \xE2\x9C\x97 n"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.r.lineFor("n", k.ok, k.detail), k.line) << k.line;
}

TEST(Recorder, CountersChangeByExactlyOnePerCall) {
  Counts both, failures;
  auto pf = Recorder::passFail(both, "[x]");
  auto sr = Recorder::failOnly(failures, "[script-resolver]", Recorder::Detail::ParenOnFail,
                               Recorder::Counting::FailuresOnly);
  // Capture has to start before the first call, since the recorders write as they are called.
  testing::internal::CaptureStderr();
  pf("a", true);
  pf("b", false);
  sr("c", true);
  sr("d \xE2\x86\x92 e", false, "got 1");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(both.passed, 1);
  EXPECT_EQ(both.failed, 1);
  EXPECT_EQ(failures.passed, 0);
  EXPECT_EQ(failures.failed, 1);
  // The passing "c" leaves no line here, not even an empty one, and no count in passed.
  EXPECT_EQ(err, "[x] PASS a\n[x] FAIL b\n[script-resolver] FAIL d \xE2\x86\x92 e (got 1)\n");
}

TEST(Recorder, SummariesAndStatus) {
  Counts c{7, 0};
  EXPECT_EQ(summaryLine("[pump]", c), "[pump] 7 passed, 0 failed");
  EXPECT_EQ(allPassedSummaryLine("[pump]", c), "[pump] all passed");
  EXPECT_EQ(exitStatus(c), 0);
  // With one failure the line leaves out the five passes and the status becomes 1.
  Counts d{5, 1};
  EXPECT_EQ(allPassedSummaryLine("[pump]", d), "[pump] 1 failed");
  EXPECT_EQ(exitStatus(d), 1);
}
