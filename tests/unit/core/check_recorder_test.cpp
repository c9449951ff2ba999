/*
 * Checks the recorder that turns a check's name, outcome and detail into a report line and counts
 * the outcome in a Counts shared by reference. The first test asks only for the text through
 * lineFor; the later ones call the recorder itself and compare the counters with what reached the
 * captured streams. The last one turns finished counters into a summary line and an exit status.
 */
#include "core/check_recorder.h"

#include <gtest/gtest.h>

using namespace murla::selftest;

TEST(Recorder, LineFormsOfTheFamily) {
  Counts c;
  // Each form gets a detail even where it drops it: "ignored" in the second row must leave just
  // "[tailer] FAIL n". An empty expected line means that nothing is reported, as for a success in
  // the fail-only forms. The trailing blank in "FAIL n " and "FAIL: n " is part of the form and
  // stays when the detail is empty.
  struct Case { Recorder r; bool ok; const char* detail; const char* line; };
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
      {Recorder::failPrefixed(c, "[state-lock] FAIL: "), false, "ignored", "[state-lock] FAIL: n"},
      {Recorder::failPrefixed(c, "[service-lock] FAIL: "), true, "", ""},
      {Recorder::failPrefixed(c, "TTS_CTL_PATH_RESOLVER_SELFTEST: FAIL \xE2\x80\x94 ", Recorder::Detail::ColonOnFail),
       false, "expected /a, got nil", "TTS_CTL_PATH_RESOLVER_SELFTEST: FAIL \xE2\x80\x94 n: expected /a, got nil"},
      {Recorder::failPrefixed(c, "TTS_CTL_PATH_RESOLVER_SELFTEST: FAIL \xE2\x80\x94 ", Recorder::Detail::ColonOnFail),
       false, "", "TTS_CTL_PATH_RESOLVER_SELFTEST: FAIL \xE2\x80\x94 n"},
      {Recorder::failPrefixed(c, "x "), true, "d", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(k.r.lineFor("n", k.ok, k.detail), k.line) << k.line;
}

TEST(Recorder, CountersChangeByExactlyOnePerCall) {
  // Separate counters, because the two recorders count by different rules: one both outcomes, the
  // other failures alone.
  Counts both, failures;
  auto pf = Recorder::passFail(both, "[x]");
  auto sr = Recorder::failOnly(failures, "[script-resolver]", Recorder::Detail::ParenOnFail,
                               Recorder::Counting::FailuresOnly);
  testing::internal::CaptureStderr();
  pf("a", true);
  pf("b", false);
  sr("c", true);
  sr("d \xE2\x86\x92 e", false, "got 1");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(both.passed, 1);
  EXPECT_EQ(both.failed, 1);
  // The passing check "c" leaves no trace with this recorder, neither in the counter nor in the
  // text: four calls, three lines.
  EXPECT_EQ(failures.passed, 0);
  EXPECT_EQ(failures.failed, 1);
  EXPECT_EQ(err, "[x] PASS a\n[x] FAIL b\n[script-resolver] FAIL d \xE2\x86\x92 e (got 1)\n");
}

// The forms of the suites whose report goes to standard output and ends at
// the first failure (the logging self-test).
TEST(Recorder, StandardOutputAndStopAtFirstFailure) {
  Counts c;
  const auto check =
      Recorder::failPrefixed(c, "TTS_LOG_SELFTEST: FAIL \xE2\x80\x94 ").toStdout().stopAtFirstFailure();
  // Both streams are caught, so the test can show that the line went to standard output and that
  // standard error stayed empty.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  bool stopped = false;
  bool ranOn = false;
  try {
    check("fine", true);
    // The failure is written and counted before Stopped is thrown: the line and failed == 1 are
    // both found afterwards.
    check("line not valid JSON: {", false);
    ranOn = true;
  } catch (const Recorder::Stopped&) {
    stopped = true;
  }
  // The captures end before the first expectation, since the test framework's own failure messages
  // would otherwise be swallowed by them.
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(ranOn);
  EXPECT_EQ(out, "TTS_LOG_SELFTEST: FAIL \xE2\x80\x94 line not valid JSON: {\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(c.passed, 1);
  EXPECT_EQ(c.failed, 1);

  // Without the stop, a failure writes its line and the suite goes on.
  Counts d;
  const auto plain = Recorder::failPrefixed(d, "[state-lock] FAIL: ");
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(plain("a", false));
  EXPECT_NO_THROW(plain("b", false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[state-lock] FAIL: a\n[state-lock] FAIL: b\n");
  EXPECT_EQ(summaryLine("[state-lock]", d), "[state-lock] 0 passed, 2 failed");
}

TEST(Recorder, SummariesAndStatus) {
  // Passed comes first, failed second.
  Counts c{7, 0};
  EXPECT_EQ(summaryLine("[pump]", c), "[pump] 7 passed, 0 failed");
  EXPECT_EQ(allPassedSummaryLine("[pump]", c), "[pump] all passed");
  EXPECT_EQ(exitStatus(c), 0);
  Counts d{5, 1};
  // With a failure the short form names only the failures: 5 passed and 1 failed gives "1 failed",
  // without the 5.
  EXPECT_EQ(allPassedSummaryLine("[pump]", d), "[pump] 1 failed");
  EXPECT_EQ(exitStatus(d), 1);
}
