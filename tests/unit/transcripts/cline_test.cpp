// Cline files caught half-written, tool calls and malformed entries, and the
// timestamp forms.
#include "core/json.h"
#include "transcripts/cline.h"
#include "transcripts/document_read.h"
#include "tests/unit/transcripts/reader_test_support.h"

#include <gtest/gtest.h>

namespace murla::transcripts {
namespace {

using namespace reader_test;

TEST(ClineReaderTest, AFileCaughtHalfWrittenIsReadAgainNeverTakenAsEmpty) {
  const std::string path = scratch("task.json");
  const ClineReader reader;
  const std::string whole = array({kC1, kC2, kC3});
  // Attached while the agent rewrites the file: its end is not known yet.
  put(path, whole.substr(0, whole.size() / 2));
  // A file that exists but does not decode gets the pending marker and not index 0, which would
  // make the whole conversation count as new once the file is complete.
  TailOffset offset = reader.initialOffset(path);
  EXPECT_EQ(offset, TailOffset::messageIndex(kDocumentEndPending));
  EXPECT_TRUE(readOn(reader, path, offset).empty());
  // Once it decodes, its newest answer is heard (the save the attach caught
  // may be what brought it), and nothing older.
  put(path, whole);
  EXPECT_EQ(textsOf(readOn(reader, path, offset)), (std::vector<std::string>{"Three."}));
  // The cursor counts array elements, not spoken messages: three elements give 3, although the
  // first of them yields no text.
  EXPECT_EQ(offset, TailOffset::messageIndex(3));

  // Caught half-written while following: nothing, and the cursor stays.
  const std::string grown = array({kC1, kC2, kC3, kC4});
  // Without its last ten bytes the array is never closed, so it does not decode. The cursor must
  // not move, or the fourth element would be skipped once the file is whole.
  put(path, grown.substr(0, grown.size() - 10));
  EXPECT_TRUE(readOn(reader, path, offset).empty());
  EXPECT_EQ(offset, TailOffset::messageIndex(3));
  put(path, grown);
  EXPECT_EQ(textsOf(readOn(reader, path, offset)), (std::vector<std::string>{"Four."}));

  // A missing file is an empty conversation: all of it is new once written.
  const std::string later = scratch("later.json");
  TailOffset fresh = reader.initialOffset(later);
  EXPECT_EQ(fresh, TailOffset::messageIndex(0));
  put(later, array({kC1, kC2}));
  // Both elements are read from index 0, but the first gives no message, so one text comes out.
  EXPECT_EQ(textsOf(readOn(reader, later, fresh)), (std::vector<std::string>{"Two."}));
}

TEST(ClineParserTest, NativeToolCallsAndMalformedEntries) {
  const ClineParser parser;
  struct Case {
    const char* entry;
    const char* text;  // nullptr: nothing
  };
  // Two tool calls carry words for the user: the result of attempt_completion and the question of
  // ask_followup_question, the latter joined to the text before it with a space. Other tools and
  // thinking give nothing. Tool markup inside plain text is removed together with its contents,
  // whatever the case of the tag, and the rest is trimmed to "Listed."; a ts that is not a number
  // does not stop that.
  for (const auto& c : std::vector<Case>{
           {R"({"role":"assistant","content":[{"type":"tool_use","name":"attempt_completion","input":{"result":"All set."}}]})",
            "All set."},
           {R"({"role":"assistant","content":[{"type":"text","text":"Hm."},{"type":"tool_use","name":"ask_followup_question","input":{"question":"Which file?"}}]})",
            "Hm. Which file?"},
           {R"({"role":"assistant","content":[{"type":"tool_use","name":"read_file","input":{"path":"a"}}]})", nullptr},
           {R"({"role":"assistant","content":[{"type":"thinking","thinking":"secret"}]})", nullptr},
           {R"({"content":"no role"})", nullptr},
           {R"({"role":"assistant"})", nullptr},
           {R"({"role":"assistant","content":42})", nullptr},
           {R"({"role":"assistant","content":"<Execute_Command><command>ls</command></Execute_Command>  Listed.","ts":"x"})",
            "Listed."},
       }) {
    const auto message = parser.parse(TranscriptRecord::jsonl(c.entry));
    if (c.text == nullptr) {
      EXPECT_FALSE(message) << c.entry;
    } else {
      // Stops the test before the dereference below when no message came back.
      ASSERT_TRUE(message) << c.entry;
      EXPECT_EQ(message->text, c.text);
    }
  }
  EXPECT_FALSE(parser.parse(TranscriptRecord::jsonl("[not json")));
}

TEST(ClineParserTest, TimestampTextForms) {
  struct Case {
    const char* ts;
    const char* text;
  };
  // Zero counts as no timestamp, like null, true and an array. Whole values lose their fraction,
  // so 2000.0 becomes "2000". The last row shows a value passing through a double: 2^64 - 1 has no
  // exact double and rounds up to 2^64, hence the final 6 in place of 5.
  for (const auto& c : std::vector<Case>{{"0", ""},
                                         {"1780470000000", "1780470000000"},
                                         {"-42", "-42"},
                                         {"2000.0", "2000"},
                                         {"1.5", "1.5"},
                                         {"\"abc\"", "abc"},
                                         {"null", ""},
                                         {"true", ""},
                                         {"[1]", ""},
                                         {"10000000000000000", "1e+16"},
                                         {"18446744073709551615", "18446744073709551616"}}) {
    // The value is kept in a local because timestampText takes a pointer to it.
    const auto value = json::parse(c.ts).value();
    EXPECT_EQ(ClineParser::timestampText(&value), c.text) << c.ts;
  }
  // A null pointer, as for an entry without a ts, gives the same empty text as a JSON null.
  EXPECT_EQ(ClineParser::timestampText(nullptr), "");
}


}  // namespace
}  // namespace murla::transcripts
