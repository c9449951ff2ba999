// Line framing, also on random and cut-up input.
#include "core/line_framer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace murla {
namespace {

// Pairs the lines handed to the callback with the result of the last append, so a test can see
// what came out before a refusal.
struct Framed {
  std::vector<std::string> lines;
  LineFramer::Result result;
};

// Each read goes to the same framer in turn, so bytes left over from one read join the next. The
// callback copies the view into a string, since the lines are compared after append has returned.
// With no reads at all the result stays ok.
Framed feedAll(LineFramer& f, const std::vector<std::string>& reads) {
  Framed out{{}, LineFramer::Result::ok};
  for (const auto& r : reads) {
    out.result = f.append(r, [&](std::string_view line) {
      out.lines.emplace_back(line);
      return true;
    });
    // Stops at the first refusal, so its result is not overwritten by a later append.
    if (out.result != LineFramer::Result::ok) break;
  }
  return out;
}

// The cap counts the line feed too: "abc\n" is 4 bytes and fits a cap of 4, "abcd\n" is 5 and does
// not. What is pending counts as well: 4 bytes held plus a read of 3 make 7, over a cap of 6,
// although the read would finish the line.
TEST(LineFramer, CasesOfCuttingAndTheCap) {
  struct Case {
    const char* name;
    std::size_t cap;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
    LineFramer::Result result;
    std::size_t pending;
  };
  const std::vector<Case> cases = {
      {"one line", 100, {"abc\n"}, {"abc"}, LineFramer::Result::ok, 0},
      {"split over three reads", 100, {"a", "b", "c\nd"}, {"abc"}, LineFramer::Result::ok, 1},
      {"two in one read", 100, {"x\ny\n"}, {"x", "y"}, LineFramer::Result::ok, 0},
      {"empty lines are lines", 100, {"\n\n"}, {"", ""}, LineFramer::Result::ok, 0},
      {"carriage return kept", 100, {"a\r\n"}, {"a\r"}, LineFramer::Result::ok, 0},
      {"exactly the cap is allowed", 4, {"abc\n"}, {"abc"}, LineFramer::Result::ok, 0},
      {"one over the cap refuses even a finished line", 4, {"abcd\n"}, {}, LineFramer::Result::overCap, 0},
      {"pending plus read over the cap", 6, {"abcd", "ef\n"}, {}, LineFramer::Result::overCap, 0},
      {"lines before the cap was reached were handed over", 6, {"ab\nc", "defghi"}, {"ab"},
       LineFramer::Result::overCap, 0},
  };
  for (const auto& c : cases) {
    LineFramer f(c.cap);
    const Framed got = feedAll(f, c.reads);
    EXPECT_EQ(got.lines, c.lines) << c.name;
    EXPECT_EQ(got.result, c.result) << c.name;
    EXPECT_EQ(f.pendingBytes(), c.pending) << c.name;
  }
}

TEST(LineFramer, StopsWhenTheHandlerAsks) {
  LineFramer f(100);
  std::vector<std::string> seen;
  const auto r = f.append("a\nb\nc\n", [&](std::string_view l) {
    seen.emplace_back(l);
    return l != "b";
  });
  EXPECT_EQ(r, LineFramer::Result::stopped);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// Random lines cut at random places come out whole and in order.
TEST(LineFramer, RandomLinesSurviveRandomCuts) {
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> lines;
    std::string stream;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      std::string line(rng() % 300, '\0');
      for (auto& ch : line) {
        ch = static_cast<char>(rng() % 256);
        // A line feed inside a line would split it in two and break the comparison with the
        // expected lines.
        if (ch == '\n') ch = 'n';
      }
      lines.push_back(line);
      stream += line + "\n";
    }
    const std::string tail(rng() % 50, 't');
    stream += tail;
    std::vector<std::string> reads;
    for (std::size_t at = 0; at < stream.size();) {
      // At least one byte, so the loop always advances. The last step may run past the end, where
      // substr cuts the piece short.
      const std::size_t len = 1 + rng() % 700;
      reads.push_back(stream.substr(at, len));
      at += len;
    }
    // Far above the longest stream, 39 lines of 300 bytes with their line feeds plus a tail of 49,
    // 11749 bytes, so the cap plays no part here.
    LineFramer f(1 << 20);
    const Framed got = feedAll(f, reads);
    ASSERT_EQ(got.lines, lines) << "round " << round;
    ASSERT_EQ(f.pendingBytes(), tail.size()) << "round " << round;
  }
}

// Arbitrary bytes, truncated anywhere, against a small cap: no line holds a
// line feed, nothing is lost or invented before the cap, the pending bytes
// never pass the cap.
TEST(LineFramer, ArbitraryBytesKeepTheInvariants) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t cap = 1 + rng() % 200;
    LineFramer f(cap);
    std::size_t fed = 0, out = 0;
    for (int r = 0; r < 30; ++r) {
      std::string read(rng() % 120, '\0');
      for (auto& ch : read) ch = (rng() % 8 == 0) ? '\n' : static_cast<char>(rng() % 256);
      const std::size_t before = f.pendingBytes();
      std::size_t handed = 0;
      const auto result = f.append(read, [&](std::string_view l) {
        EXPECT_EQ(l.find('\n'), std::string_view::npos);
        // The extra one is the line feed that the framer strips, so handed counts input bytes and
        // can be balanced against fed.
        handed += l.size() + 1;
        return true;
      });
      if (result == LineFramer::Result::overCap) {
        ASSERT_GT(before + read.size(), cap);
        ASSERT_EQ(handed, 0u);
        ASSERT_EQ(f.pendingBytes(), 0u);
        // The refusal emptied the framer, so both counts restart and the same framer goes on with
        // the next read.
        fed = out = 0;
        continue;
      }
      fed += read.size();
      out += handed;
      ASSERT_LE(f.pendingBytes(), cap);
      ASSERT_EQ(fed, out + f.pendingBytes());
    }
  }
}

}  // namespace
}  // namespace murla
