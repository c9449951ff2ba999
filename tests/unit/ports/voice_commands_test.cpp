// Spoken commands beyond the self-test's table: how far normalising goes
// (runs of trailing marks, line breaks, case, "go "), and what it leaves
// alone (inner punctuation, doubled spaces, a bare "go").
#include "ports/voice_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace murla::ports {
namespace {

TEST(VoiceCommands, NormalisingEdges) {
  using C = VoiceCommand;
  const std::vector<std::pair<std::string, std::optional<C>>> rows = {
      {"skip?!..", C::skip},
      {"\nskip\n", C::skip},
      {"\tnext;", C::skip},
      {"PAUSE", C::pause},
      {"Go louder!", C::louder},
      {"go   quieter", C::quieter},
      {"Stop Narration.", C::stop},
      {"go", std::nullopt},
      {"go go louder", std::nullopt},
      {"s.kip", std::nullopt},
      {"volume  up", std::nullopt},
      {"skip, please", std::nullopt},
      {"...", std::nullopt},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(VoiceCommandParser::parse(text), expected) << text;
}

TEST(VoiceCommands, DescriptionsAreTheLoggedWords) {
  EXPECT_EQ(description(VoiceCommand::repeatChunk), "repeat");
  EXPECT_EQ(VoiceCommandRegistry::normalise("  Go Louder!! "), "louder");
}

}  // namespace
}  // namespace murla::ports
