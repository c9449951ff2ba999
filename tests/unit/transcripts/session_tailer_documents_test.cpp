// The tailer over a whole-document transcript (a Cline task file, a Gemini
// session document) that shrinks after the attach: it jumps to the new end
// and delivers only what is written after it, never what the document held
// before the attach. And one damaged or unreadable when attached: the save
// that mends it is heard.
#include "core/log.h"
#include "transcripts/cline.h"
#include "transcripts/gemini.h"
#include "transcripts/session_tailer.h"
#include "tests/unit/transcripts/tail_read_pool.h"

#include "tests/unit/test_support.h"
#include "tests/unit/transcripts/reader_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace murla::transcripts {
namespace {

struct DocumentKind {
  const char* name;
  LiveTailReaderPtr reader;
  // The file's bytes for these assistant answers, after one user turn.
  std::function<std::string(const std::vector<std::string>&)> document;
};

std::string clineDocument(const std::vector<std::string>& answers) {
  std::string out = R"([{"role":"user","content":"go"})";
  int ts = 1;
  for (const auto& a : answers) out += R"(,{"role":"assistant","content":")" + a + R"(","ts":)" + std::to_string(++ts) + "}";
  return out + "]";
}

std::string geminiDocument(const std::vector<std::string>& answers) {
  std::string out = R"({"sessionId":"g","messages":[{"id":"u","type":"user","content":"go"})";
  int n = 0;
  for (const auto& a : answers)
    out += R"(,{"id":"g-)" + std::to_string(++n) + a.substr(0, 3) + R"(","type":"gemini","content":")" + a + "\"}";
  return out + "]}";
}

TEST(SessionTailerDocuments, AShrunkDocumentIsNeverReadFromItsStart) {
  const DocumentKind kinds[] = {{"cline", std::make_shared<ClineReader>(), clineDocument},
                                {"gemini", std::make_shared<GeminiReader>(), geminiDocument}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string path = test_support::freshFolder(std::string("tailer-documents-") + kind.name) + "/task.json";
    test_support::writeFile(path, kind.document({"Old one.", "Old two.", "Old three.", "Old four."}));
    std::vector<std::string> heard;
    auto tailer = SessionTailer::make(test_support::tailReadPool(),
        kind.reader, "s", std::nullopt, [path] { return path; },
        [&](const std::string&, const HistoryMessage& m) { heard.push_back(m.text); }, {}, 3600.0);
    ASSERT_TRUE(test_support::startPlaced(*tailer));  // at the end: five elements

    // Rewritten shorter (condensed, or restored to an earlier turn) before
    // anything was heard in this attach: none of it is spoken.
    test_support::writeFile(path, kind.document({"Earlier answer.", "Another earlier answer."}));
    tailer->tickNow();
    EXPECT_TRUE(heard.empty()) << heard.front();

    // What is written from then on is heard, once.
    test_support::writeFile(path, kind.document({"Earlier answer.", "Another earlier answer.", "New answer."}));
    tailer->tickNow();
    tailer->tickNow();
    EXPECT_EQ(heard, (std::vector<std::string>{"New answer."}));
    tailer->stop();
  }
}

// A Gemini document whose "messages" appears twice, the last value no array
// (hand-edited or damaged): it tells nothing of where the conversation
// stands, so it moves nothing. Rewritten into that state mid-session, the
// next valid save is heard from where narration stood (nothing spoken
// again); attached in that state, the first valid save is what the attach
// takes (as for a document unreadable at the attach): mended by hand with
// nothing new, its newest answer is heard, as an attach speaks it; what is
// saved after it is heard.
TEST(SessionTailerDocuments, ADamagedGeminiDocumentThenAValidRewriteIsHeard) {
  auto damaged = [](const std::vector<std::string>& answers) {
    std::string text = geminiDocument(answers);
    return text.substr(0, text.size() - 1) + R"(,"messages":{"damaged":true}})";
  };
  for (const bool attachedDamaged : {true, false}) {
    SCOPED_TRACE(attachedDamaged ? "attached to it" : "rewritten into it");
    const std::string path = test_support::freshFolder("tailer-damaged-gemini") + "/session.json";
    test_support::writeFile(path, attachedDamaged ? damaged({"Old."}) : geminiDocument({"Old."}));
    std::vector<std::string> heard;
    auto tailer = SessionTailer::make(test_support::tailReadPool(),
        std::make_shared<GeminiReader>(), "g", std::nullopt, [path] { return path; },
        [&](const std::string&, const HistoryMessage& m) { heard.push_back(m.text); }, {}, 3600.0);
    // The document is rewritten whole next: the cursor is chosen first.
    ASSERT_TRUE(test_support::startPlaced(*tailer));
    if (attachedDamaged) {
      test_support::writeFile(path, geminiDocument({"Old."}));  // mended by hand
      tailer->tickNow();
    }
    std::vector<std::string> expected;
    if (attachedDamaged) expected.push_back("Old.");
    test_support::writeFile(path, geminiDocument({"Old.", "First."}));
    tailer->tickNow();
    expected.push_back("First.");
    EXPECT_EQ(heard, expected);
    test_support::writeFile(path, damaged({"Old.", "First."}));
    tailer->tickNow();
    test_support::writeFile(path, geminiDocument({"Old.", "First.", "Second."}));
    tailer->tickNow();
    expected.push_back("Second.");
    EXPECT_EQ(heard, expected);
    tailer->stop();
  }
}


// A document damaged when the session is attached and mended by the save
// that brings the next answer: that answer is heard, once, and nothing the
// document held at the attach. Gemini's "messages" given twice (the last
// value no array) or holding a stray value; Cline's array holding a stray
// value or a message blanked to null, or only values that are no messages
// (which tell nothing of where the task stands). The mending save is the
// agent's own: its conversation as it knows it, one answer longer.
TEST(SessionTailerDocuments, ADocumentDamagedAtTheAttachIsReadOnFromWhereItStoodWhenMended) {
  const std::vector<std::string> before = {"Old one.", "Old two.", "Old three."};
  const std::vector<std::string> mended = {"Old one.", "Old two.", "Old three.", "New answer."};
  const std::vector<std::string> later = {"Old one.", "Old two.", "Old three.", "New answer.", "Newer."};
  auto withoutEnd = [](std::string text) { return text.substr(0, text.size() - 1); };
  const struct {
    const char* name;
    LiveTailReaderPtr reader;
    std::function<std::string(const std::vector<std::string>&)> document;
    std::string damaged;
  } cases[] = {
      {"gemini, messages repeated", std::make_shared<GeminiReader>(), geminiDocument,
       withoutEnd(geminiDocument(before)) + R"(,"messages":{"damaged":true}})"},
      {"gemini, a stray value among the messages", std::make_shared<GeminiReader>(), geminiDocument,
       withoutEnd(withoutEnd(geminiDocument(before))) + ",7]}"},
      {"cline, a stray value after the messages", std::make_shared<ClineReader>(), clineDocument,
       withoutEnd(clineDocument(before)) + R"(,"stray"])"},
      {"cline, a message blanked to null", std::make_shared<ClineReader>(), clineDocument,
       R"([{"role":"user","content":"go"},null,{"role":"assistant","content":"Old two.","ts":3},)"
       R"({"role":"assistant","content":"Old three.","ts":4}])"},
      {"cline, no message among its values", std::make_shared<ClineReader>(), clineDocument, R"([1,"two",null])"},
      {"gemini, no message among its values", std::make_shared<GeminiReader>(), geminiDocument,
       R"({"sessionId":"g","messages":[1,"two",null]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = test_support::freshFolder("tailer-damaged-at-attach") + "/session.json";
    test_support::writeFile(path, c.damaged);
    ASSERT_FALSE(c.reader->readSince(path, TailOffset::messageIndex(0)).extent) << "the damaged text decodes";
    std::vector<std::string> heard;
    auto tailer = SessionTailer::make(test_support::tailReadPool(), c.reader, "d", std::nullopt, [path] { return path; },
        [&](const std::string&, const HistoryMessage& m) { heard.push_back(m.text); }, {}, 3600.0);
    ASSERT_TRUE(test_support::startPlaced(*tailer));
    tailer->tickNow();
    EXPECT_TRUE(heard.empty());
    test_support::writeFile(path, c.document(mended));
    tailer->tickNow();
    tailer->tickNow();
    EXPECT_EQ(heard, (std::vector<std::string>{"New answer."}));
    test_support::writeFile(path, c.document(later));
    tailer->tickNow();
    EXPECT_EQ(heard, (std::vector<std::string>{"New answer.", "Newer."}));
    tailer->stop();
  }
}

// A document damaged at the attach and mended by a save that brings no new
// answer: that is the first version the attach could have read, and its
// newest answer is heard, once, as an attach speaks it; nothing older. What
// comes after it is heard as usual. Every damage, whatever it still shows.
TEST(SessionTailerDocuments, ADocumentDamagedAtTheAttachAndMendedWithNothingNewSpeaksItsNewestAnswer) {
  const std::vector<std::string> before = {"Old one.", "Old two.", "Old three."};
  const std::vector<std::string> later = {"Old one.", "Old two.", "Old three.", "Newer."};
  auto withoutEnd = [](std::string text) { return text.substr(0, text.size() - 1); };
  const std::string gemini = geminiDocument(before), cline = clineDocument(before);
  const struct {
    const char* name;
    LiveTailReaderPtr reader;
    std::function<std::string(const std::vector<std::string>&)> document;
    std::string damaged;
  } cases[] = {
      {"gemini, messages repeated", std::make_shared<GeminiReader>(), geminiDocument,
       withoutEnd(gemini) + R"(,"messages":{"damaged":true}})"},
      {"gemini, a stray value among the messages", std::make_shared<GeminiReader>(), geminiDocument,
       withoutEnd(withoutEnd(gemini)) + ",7]}"},
      {"gemini, no message among its values", std::make_shared<GeminiReader>(), geminiDocument,
       R"({"sessionId":"g","messages":[1,"two",null]})"},
      {"gemini, its first two thirds", std::make_shared<GeminiReader>(), geminiDocument,
       gemini.substr(0, gemini.size() * 2 / 3)},
      {"gemini, empty", std::make_shared<GeminiReader>(), geminiDocument, ""},
      {"cline, a stray value after the messages", std::make_shared<ClineReader>(), clineDocument,
       withoutEnd(cline) + R"(,"stray"])"},
      {"cline, no message among its values", std::make_shared<ClineReader>(), clineDocument, R"([1,"two",null])"},
      {"cline, the first half of the array", std::make_shared<ClineReader>(), clineDocument,
       cline.substr(0, cline.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = test_support::freshFolder("tailer-mended-with-nothing-new") + "/session.json";
    test_support::writeFile(path, c.damaged);
    std::vector<std::string> heard;
    auto tailer = SessionTailer::make(test_support::tailReadPool(), c.reader, "d", std::nullopt, [path] { return path; },
        [&](const std::string&, const HistoryMessage& m) { heard.push_back(m.text); }, {}, 3600.0);
    ASSERT_TRUE(test_support::startPlaced(*tailer));
    tailer->tickNow();
    EXPECT_TRUE(heard.empty());
    test_support::writeFile(path, c.document(before));
    tailer->tickNow();
    tailer->tickNow();
    EXPECT_EQ(heard, (std::vector<std::string>{"Old three."}));
    test_support::writeFile(path, c.document(later));
    tailer->tickNow();
    EXPECT_EQ(heard, (std::vector<std::string>{"Old three.", "Newer."}));
    tailer->stop();
  }
}

// A restart resumes from the cursor the last run stored (in its own kind, or
// a plain number an older entry kept), the document damaged meanwhile:
// nothing waits for a readable document, and the log says nothing of it.
// The save that mends it is read on from the stored cursor.
TEST(SessionTailerDocuments, ARestartFromAStoredCursorNeverSaysTheAttachWaits) {
  const auto sink = Log::shared()->fileSink();
  ASSERT_TRUE(sink);
  const std::vector<std::string> before = {"Old one.", "Old two."};
  const std::vector<std::string> mended = {"Old one.", "Old two.", "New answer."};
  const std::string gemini = geminiDocument(before);
  const struct {
    const char* name;
    TailOffset stored;
  } cases[] = {{"a message-index cursor", TailOffset::messageIndex(3)}, {"a plain number", TailOffset::byte(3)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = test_support::freshFolder("tailer-restart-damaged") + "/session.json";
    test_support::writeFile(path, gemini.substr(0, gemini.size() - 1) + R"(,"messages":{"damaged":true}})");
    sink->flush();
    const std::size_t logged = test_support::readFile(sink->filePath()).size();
    std::vector<std::string> heard;
    auto tailer = SessionTailer::make(test_support::tailReadPool(), std::make_shared<GeminiReader>(), "d", c.stored,
        [path] { return path; }, [&](const std::string&, const HistoryMessage& m) { heard.push_back(m.text); }, {},
        3600.0);
    ASSERT_TRUE(test_support::startPlaced(*tailer));
    tailer->tickNow();
    test_support::writeFile(path, geminiDocument(mended));
    tailer->tickNow();
    EXPECT_EQ(heard, (std::vector<std::string>{"New answer."}));
    tailer->stop();
    EXPECT_EQ(reader_test::toldAbout("attach waits for a readable document", path, logged), 0u);
  }
}

// A document the attach cannot read at all (cut short mid-save, emptied, of
// another shape), two old answers in it: the agent's next save mends it and
// brings one new answer, and that answer is heard once, nothing older. The
// log says once that the attach waits. Gemini saves through a temporary file
// renamed over the document, Cline writes its file in place. Later on, the
// document damaged again and mended with nothing new speaks nothing twice;
// the answer after that is heard. Each damage made after the attach instead
// is handled as well.
TEST(SessionTailerDocuments, ADocumentUnreadableAtTheAttachIsHeardFromTheSaveThatMendsIt) {
  const auto sink = Log::shared()->fileSink();
  ASSERT_TRUE(sink);
  const std::string waits = "attach waits for a readable document";
  const std::vector<std::string> before = {"Old one.", "Old two."};
  const std::vector<std::string> mended = {"Old one.", "Old two.", "New answer."};
  const std::vector<std::string> later = {"Old one.", "Old two.", "New answer.", "Newer."};
  const std::string gemini = geminiDocument(before), cline = clineDocument(before);
  using Save = std::function<void(const std::string& path, const std::string& bytes)>;
  const Save inPlace = reader_test::put, renamedOver = test_support::writeFile;
  const struct {
    const char* name;
    LiveTailReaderPtr reader;
    std::function<std::string(const std::vector<std::string>&)> document;
    Save save;
    std::string damaged;
  } cases[] = {
      {"gemini, messages repeated", std::make_shared<GeminiReader>(), geminiDocument, renamedOver,
       gemini.substr(0, gemini.size() - 1) + R"(,"messages":{"damaged":true}})"},
      {"gemini, its first two thirds", std::make_shared<GeminiReader>(), geminiDocument, renamedOver,
       gemini.substr(0, gemini.size() * 2 / 3)},
      {"gemini, messages a string", std::make_shared<GeminiReader>(), geminiDocument, renamedOver,
       R"({"sessionId":"g","messages":"oops"})"},
      {"gemini, empty", std::make_shared<GeminiReader>(), geminiDocument, renamedOver, ""},
      {"cline, the first half of the array", std::make_shared<ClineReader>(), clineDocument, inPlace,
       cline.substr(0, cline.size() / 2)},
      {"cline, an object instead of the array", std::make_shared<ClineReader>(), clineDocument, inPlace,
       R"({"messages":)" + cline + "}"},
      {"cline, empty", std::make_shared<ClineReader>(), clineDocument, inPlace, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const bool atAttach : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (atAttach ? ", at the attach" : ", after the attach"));
      const std::string folder = test_support::freshFolder("tailer-unreadable-at-attach-" + std::to_string(++n));
      const std::string path = folder + "/session.json";
      c.save(path, atAttach ? c.damaged : c.document(before));
      sink->flush();
      const std::size_t logged = test_support::readFile(sink->filePath()).size();
      std::vector<std::string> heard;
      auto tailer = SessionTailer::make(test_support::tailReadPool(), c.reader, "d", std::nullopt,
                                        [path] { return path; },
                                        [&](const std::string&, const HistoryMessage& m) { heard.push_back(m.text); },
                                        {}, 3600.0);
      ASSERT_TRUE(test_support::startPlaced(*tailer));
      if (!atAttach) c.save(path, c.damaged);
      tailer->tickNow();
      tailer->tickNow();
      EXPECT_TRUE(heard.empty());

      // The mend and the new answer in one save.
      c.save(path, c.document(mended));
      tailer->tickNow();
      tailer->tickNow();
      EXPECT_EQ(heard, (std::vector<std::string>{"New answer."}));
      EXPECT_EQ(tailer->offset(), TailOffset::messageIndex(4));  // past the user turn and three answers

      // Damaged again, then mended with nothing new: nothing is said twice.
      c.save(path, c.damaged);
      tailer->tickNow();
      c.save(path, c.document(mended));
      tailer->tickNow();
      c.save(path, c.document(later));
      tailer->tickNow();
      EXPECT_EQ(heard, (std::vector<std::string>{"New answer.", "Newer."}));
      tailer->stop();
      EXPECT_EQ(reader_test::toldAbout(waits, path, logged), atAttach ? 1u : 0u);
      std::filesystem::remove_all(folder);
    }
  }
}

// The first readable version of a document unreadable at the attach gives
// its newest answer, wherever that stands (a user turn may follow it), and
// nothing when it holds none; the cursor goes to its end.
TEST(SessionTailerDocuments, TheFirstReadableVersionGivesItsNewestAnswerOnly) {
  const struct {
    const char* name;
    LiveTailReaderPtr reader;
    std::string document;
    std::vector<std::string> heard;
    std::int64_t end;
  } cases[] = {
      {"gemini, a user turn after the answers", std::make_shared<GeminiReader>(),
       R"({"messages":[{"id":"u1","type":"user","content":"go"},{"id":"a1","type":"gemini","content":"First."},)"
       R"({"id":"a2","type":"gemini","content":"Second."},{"id":"u2","type":"user","content":"and?"}]})",
       {"Second."}, 4},
      {"gemini, no answer yet", std::make_shared<GeminiReader>(),
       R"({"messages":[{"id":"u1","type":"user","content":"go"}]})", {}, 1},
      {"cline, a user turn after the answers", std::make_shared<ClineReader>(),
       R"([{"role":"user","content":"go"},{"role":"assistant","content":"First.","ts":2},)"
       R"({"role":"assistant","content":"Second.","ts":3},{"role":"user","content":"and?"}])",
       {"Second."}, 4},
      {"cline, no answer yet", std::make_shared<ClineReader>(), R"([{"role":"user","content":"go"}])", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = reader_test::scratch("first-readable.json");
    reader_test::put(path, "");
    TailOffset offset = c.reader->initialOffset(path);
    EXPECT_TRUE(reader_test::readOn(*c.reader, path, offset).empty());
    reader_test::put(path, c.document);
    EXPECT_EQ(reader_test::textsOf(reader_test::readOn(*c.reader, path, offset)), c.heard);
    EXPECT_EQ(offset, TailOffset::messageIndex(c.end));
    EXPECT_TRUE(reader_test::readOn(*c.reader, path, offset).empty());
    ::unlink(path.c_str());
  }
}

}  // namespace
}  // namespace murla::transcripts
