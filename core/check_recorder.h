#pragma once
// Check recorders: every built-in self-test suite, from core up, asserts
// through one of these. A call counts the outcome in the suite's counters and
// may write one line to standard error, or standard output where a suite's
// report goes there (one write per line, unbuffered). Recorders never print
// a summary and never end the process.

#include <cstdint>
#include <string>
#include <string_view>

namespace murla::selftest {

struct Counts {
  std::int64_t passed = 0;
  std::int64_t failed = 0;
};

// Writes `line` plus a line feed to standard error in one write.
void writeStderrLine(std::string_view line);
// Writes `line` plus a line feed to standard output in one write.
void writeStdoutLine(std::string_view line);

class Recorder {
 public:
  enum class Style {
    PassFail,     // "<tag> PASS <name>" / "<tag> FAIL <name>"
    Verdict,      // "<tag> <name>: ok" / "<tag> <name>: FAIL"
    FailOnly,     // nothing on pass; "<prefix><name><detail>" on failure
    AttachPrev,   // PassFail with the parenthesised detail on failures
    Ballot,       // nothing on pass; "  \u2717 <name>" on failure
  };
  enum class Detail {
    None,               // no detail is written
    ParenOnFail,        // " (<detail>)" on failures, when not empty
    ParenAlways,        // " (<detail>)" on any line, when not empty
    Spaced,             // " <detail>" on failures, always (even empty)
    ColonOnFail,        // ": <detail>" on failures, when not empty
  };
  enum class Counting { PassesAndFailures, FailuresOnly };

  Recorder(Counts& counts, Style style, std::string tag, Detail detail, Counting counting);

  // The family's members.
  static Recorder passFail(Counts& c, std::string tag);
  static Recorder verdict(Counts& c, std::string tag, Detail detail = Detail::ParenOnFail);
  // Fail-only with "<tag> FAIL " (tag may be empty: "FAIL ").
  static Recorder failOnly(Counts& c, std::string tag, Detail detail,
                           Counting counting = Counting::PassesAndFailures);
  // Fail-only with "FAIL: " and the spaced detail (the welcome suites).
  static Recorder failColon(Counts& c);
  static Recorder attachPrev(Counts& c);
  static Recorder ballot(Counts& c);
  // Fail-only with `prefix` written verbatim before the name
  // ("[state-lock] FAIL: ").
  static Recorder failPrefixed(Counts& c, std::string prefix, Detail detail = Detail::None);

  // The same recorder writing its lines to standard output.
  Recorder toStdout() const;
  // The same recorder throwing Stopped after the line of a failed check, for
  // suites whose later checks make no sense after a failure.
  Recorder stopAtFirstFailure() const;
  struct Stopped {};

  void operator()(std::string_view name, bool condition, std::string_view detail = {}) const;

  // The line a check writes, or empty when it writes nothing.
  std::string lineFor(std::string_view name, bool condition, std::string_view detail) const;

 private:
  Counts* counts_;
  Style style_;
  std::string tag_;
  std::string failPrefix_;  // FailOnly: text before the name
  Detail detail_;
  Counting counting_;
  bool toStdout_ = false;
  bool stopOnFailure_ = false;
};

// "<tag> <passed> passed, <failed> failed"
std::string summaryLine(std::string_view tag, const Counts& c);
// "<tag> all passed" or "<tag> <failed> failed"
std::string allPassedSummaryLine(std::string_view tag, const Counts& c);
// Writes the common summary to standard error and returns the exit status.
int finish(std::string_view tag, const Counts& c);
int exitStatus(const Counts& c);

}  // namespace murla::selftest
