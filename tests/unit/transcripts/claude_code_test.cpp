// The Claude Code parser decodes in full only the lines that may be an
// assistant turn of the main conversation; every other line, however long,
// is stepped over, and parsing gives the same messages as decoding all.
#include "core/json.h"
#include "transcripts/claude_code.h"
#include "transcripts/session_history.h"
#include "../tailer_fixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>

namespace murla::transcripts {
namespace {

std::string toolResult(std::size_t bytes) {
  return R"({"parentUuid":"p","isSidechain":false,"type":"user","uuid":"t-1","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":")" +
         std::string(bytes, 'r') + R"("}]},"toolUseResult":{"stdout":"{\"type\":\"assistant\"}"}})";
}

std::string assistant(const std::string& head, const std::string& id = "a-1") {
  return "{" + head + R"("uuid":")" + id + R"(","message":{"content":[{"type":"text","text":"Spoken words."}]}})";
}

struct Case {
  const char* name;
  std::string line;
  bool decoded;                        // handed to the full decoding
  std::optional<std::string> message;  // the id of the message it gives
};

TEST(ClaudeCodeParserScan, OnlyPossibleAssistantTurnsAreDecoded) {
  const Case cases[] = {
      {"a 6 MiB tool result", toolResult(6 << 20), false, std::nullopt},
      {"an assistant turn", assistant(R"("type":"assistant",)"), true, "a-1"},
      {"its type after its message", R"({"uuid":"a-2","message":{"content":[{"type":"text","text":"Late type."}]},"type":"assistant"})",
       true, "a-2"},
      {"a side conversation", assistant(R"("isSidechain":true,"type":"assistant",)"), false, std::nullopt},
      {"not a side conversation", assistant(R"("isSidechain":false,"type":"assistant",)"), true, "a-1"},
      {"an escaped type", assistant(R"("type":"\u0061ssistant",)"), true, "a-1"},
      {"assistant only inside the message", R"({"type":"user","message":{"role":"assistant","content":"quoted"}})", false,
       std::nullopt},
      {"no type", R"({"uuid":"x","message":{"content":[{"type":"text","text":"Untyped."}]}})", false, std::nullopt},
      {"a type that is not a string", R"({"type":["assistant"],"uuid":"x"})", false, std::nullopt},
      {"a line cut short", R"({"type":"assistant","message":{"content":[{"type":"te)", true, std::nullopt},
  };
  const ClaudeCodeParser parser;
  for (const auto& c : cases) {
    const auto before = ClaudeCodeParser::_test_bytesDecoded();
    const auto message = parser.parse(TranscriptRecord::jsonl(c.line));
    EXPECT_EQ(ClaudeCodeParser::_test_bytesDecoded() - before, c.decoded ? c.line.size() : 0) << c.name;
    EXPECT_EQ(message ? std::optional<std::string>(message->messageId) : std::nullopt, c.message) << c.name;
    // The same answer as decoding the line and applying the record rules.
    const auto object = json::parseObject(c.line);
    const auto whole = object ? ClaudeCodeParser::parseObject(*object) : std::nullopt;
    EXPECT_EQ(message.has_value(), whole.has_value()) << c.name;
  }
}

TEST(ClaudeCodeParserScan, ANewestPageDecodesOnlyItsAssistantLines) {
  // Sixteen replies, each followed by the tool's output, one of them 6 MiB:
  // the page decodes the sixteen replies' bytes and nothing of the rest,
  // the same count however large the tool results are.
  const std::string path = tailer_fixtures::scratchPath("page-6mib");
  std::string file;
  std::size_t replies = 0;
  for (int k = 0; k < 16; ++k) {
    const std::string reply = assistant(R"("type":"assistant",)", "a-" + std::to_string(k));
    replies += reply.size();
    file += reply + "\n" + toolResult(k == 5 ? std::size_t{6} << 20 : 30000) + "\n";
  }
  tailer_fixtures::writeFile(path, file);
  const auto before = ClaudeCodeParser::_test_bytesDecoded();
  SessionHistory history(path, HistorySource::ClaudeCode);
  const auto page = history.loadOlder(16);
  ASSERT_EQ(page.size(), 16u);
  EXPECT_EQ(page.front().messageId, "a-15");
  EXPECT_EQ(page.back().messageId, "a-0");
  EXPECT_EQ(ClaudeCodeParser::_test_bytesDecoded() - before, replies);
  ::unlink(path.c_str());
}

TEST(ClaudeCodeParserScan, TheDecoderSkipsWhatThePlainReadRulesOut) {
  const ClaudeCodeRecordDecoder decoder;
  EXPECT_FALSE(decoder.mayHoldAssistantTurn(toolResult(1000))) << "the word assistant inside a tool result";
  EXPECT_TRUE(decoder.mayHoldAssistantTurn(assistant(R"("type":"assistant",)")));
  EXPECT_TRUE(decoder.mayHoldAssistantTurn(R"(ssistant","message":{)")) << "a line cut by a window is decoded";
}

}  // namespace
}  // namespace murla::transcripts
