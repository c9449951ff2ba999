/*
 * Turns a check into a count and, depending on the style, a line of text. The factory functions
 * fix the style, detail and counting rules; a call then counts the outcome, gets its text from
 * lineFor and writes it unless it is empty. Recorders keep a pointer to the suite's Counts, so
 * copies go on counting in the same place and the Counts must outlive them. finish ends a suite
 * with its summary and exit status.
 */
#include "core/check_recorder.h"

#include "core/files.h"

#include <unistd.h>

namespace murla::selftest {

namespace {
void writeLine(int fd, std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  files::writeAll(fd, bytes);  // a failed write is neither checked nor reported
}

std::string paren(std::string_view detail) {
  return detail.empty() ? std::string() : " (" + std::string(detail) + ")";
}
}  // namespace

void writeStderrLine(std::string_view line) { writeLine(STDERR_FILENO, line); }
void writeStdoutLine(std::string_view line) { writeLine(STDOUT_FILENO, line); }

Recorder::Recorder(Counts& counts, Style style, std::string tag, Detail detail, Counting counting)
    : counts_(&counts), style_(style), tag_(std::move(tag)), detail_(detail), counting_(counting) {
  // Without a tag the prefix is "FAIL ", with no leading space.
  failPrefix_ = tag_.empty() ? "FAIL " : tag_ + " FAIL ";
}

Recorder Recorder::passFail(Counts& c, std::string tag) {
  return Recorder(c, Style::PassFail, std::move(tag), Detail::None, Counting::PassesAndFailures);
}

Recorder Recorder::verdict(Counts& c, std::string tag, Detail detail) {
  return Recorder(c, Style::Verdict, std::move(tag), detail, Counting::FailuresOnly);
}

Recorder Recorder::failOnly(Counts& c, std::string tag, Detail detail, Counting counting) {
  return Recorder(c, Style::FailOnly, std::move(tag), detail, counting);
}

Recorder Recorder::failColon(Counts& c) { return failPrefixed(c, "FAIL: ", Detail::Spaced); }

Recorder Recorder::failPrefixed(Counts& c, std::string prefix, Detail detail) {
  Recorder r(c, Style::FailOnly, "", detail, Counting::PassesAndFailures);
  // Replaces the prefix the constructor built from the empty tag.
  r.failPrefix_ = std::move(prefix);
  return r;
}

Recorder Recorder::toStdout() const {
  Recorder r = *this;
  r.toStdout_ = true;
  return r;
}

Recorder Recorder::stopAtFirstFailure() const {
  Recorder r = *this;
  r.stopOnFailure_ = true;
  return r;
}

Recorder Recorder::attachPrev(Counts& c) {
  return Recorder(c, Style::AttachPrev, "[attach-prev]", Detail::ParenOnFail, Counting::PassesAndFailures);
}

Recorder Recorder::ballot(Counts& c) {
  return Recorder(c, Style::Ballot, "", Detail::None, Counting::PassesAndFailures);
}

std::string Recorder::lineFor(std::string_view name, bool ok, std::string_view detail) const {
  std::string n(name);
  switch (style_) {
    case Style::PassFail:
      return tag_ + (ok ? " PASS " : " FAIL ") + n;
    case Style::AttachPrev:
      return tag_ + (ok ? " PASS " : " FAIL ") + n + (ok ? std::string() : paren(detail));
    case Style::Verdict: {
      std::string line = tag_ + " " + n + (ok ? ": ok" : ": FAIL");
      // Only the two parenthesised kinds matter in this style; Spaced and ColonOnFail add nothing.
      // A failed "size" with detail "3" and tag "[a]" reads "[a] size: FAIL (3)".
      if (detail_ == Detail::ParenAlways || (detail_ == Detail::ParenOnFail && !ok)) line += paren(detail);
      return line;
    }
    case Style::FailOnly: {
      // An empty line tells the call operator to write nothing.
      if (ok) return {};
      std::string line = failPrefix_ + n;
      // Passes have already returned, so both kinds act alike here.
      if (detail_ == Detail::ParenOnFail || detail_ == Detail::ParenAlways) line += paren(detail);
      if (detail_ == Detail::Spaced) line += " " + std::string(detail);
      if (detail_ == Detail::ColonOnFail && !detail.empty()) line += ": " + std::string(detail);
      return line;
    }
    case Style::Ballot:
      return ok ? std::string() : "  \xE2\x9C\x97 " + n;
  }
  return {};
}

void Recorder::operator()(std::string_view name, bool ok, std::string_view detail) const {
  if (ok) {
    // With FailuresOnly a pass leaves no trace, so summaryLine would show 0 passed for such a
    // suite.
    if (counting_ == Counting::PassesAndFailures) ++counts_->passed;
  } else {
    ++counts_->failed;
  }
  std::string line = lineFor(name, ok, detail);
  if (!line.empty()) toStdout_ ? writeStdoutLine(line) : writeStderrLine(line);
  // The throw comes last, so the failure is already counted and its line written when the suite
  // unwinds.
  if (!ok && stopOnFailure_) throw Stopped{};
}

std::string summaryLine(std::string_view tag, const Counts& c) {
  return std::string(tag) + " " + std::to_string(c.passed) + " passed, " + std::to_string(c.failed) + " failed";
}

std::string allPassedSummaryLine(std::string_view tag, const Counts& c) {
  // A suite that ran no checks also gets this line, since only failures are looked at.
  if (c.failed == 0) return std::string(tag) + " all passed";
  return std::string(tag) + " " + std::to_string(c.failed) + " failed";
}

// The status is 1 for any number of failures; returning the count itself could wrap to 0 at 256.
int exitStatus(const Counts& c) { return c.failed == 0 ? 0 : 1; }

int finish(std::string_view tag, const Counts& c) {
  writeStderrLine(summaryLine(tag, c));
  return exitStatus(c);
}

}  // namespace murla::selftest
