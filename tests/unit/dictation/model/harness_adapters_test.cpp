// The Claude Code adapter: what it recognises, what it types with, and its
// reader.
#include "dictation/model/harness_adapters.h"

#include "transcripts/harness_theme.h"

#include <gtest/gtest.h>

namespace murla::dictation {
namespace {

// The setting callback answers false, so the sink's Return gate stays shut; the tests below look
// only at which sink they get back, never at typed text.
std::shared_ptr<InputSink> terminalSink() {
  return std::make_shared<TerminalAgentSink>([] { return false; });
}

// No id stands for a focused program that could not be identified. The window id is left unset,
// since detection is tested on the program alone.
FocusTarget adapterTarget(std::optional<std::string> id) {
  FocusTarget t;
  t.bundleId = std::move(id);
  return t;
}

TEST(HarnessAdapters, ClaudeCodeDetectsTerminalsAndHasATheme) {
  ClaudeCodeHarnessAdapter adapter(terminalSink());
  EXPECT_EQ(adapter.id(), "claude-code");
  bool themed = false;
  // The adapter and its theme are tied together only by equal id strings, so changing one id
  // without the other fails here.
  for (const auto& theme : HarnessTheme::all()) themed |= theme.id == adapter.id();
  EXPECT_TRUE(themed);
  for (const char* id : {"com.apple.Terminal", "com.googlecode.iterm2", "com.microsoft.VSCode", "Gnome-terminal"})
    EXPECT_TRUE(adapter.detect(adapterTarget(id))) << id;
  EXPECT_FALSE(adapter.detect(adapterTarget("com.apple.TextEdit")));
  EXPECT_FALSE(adapter.detect(adapterTarget(std::nullopt)));
  EXPECT_EQ(adapter.inputSink()->id(), "terminal");
}

TEST(HarnessAdapters, ReaderCanBeReplacedKeepingTheSink) {
  ClaudeCodeHarnessAdapter adapter(terminalSink());
  EXPECT_EQ(adapter.readTranscript("m1"), std::nullopt);
  // Binding a reader yields another adapter, and an id the reader does not know stays nullopt. The
  // last check compares the sink pointers, so the sink must be shared, not rebuilt.
  const auto bound = adapter.withTranscriptReader([](const std::string& id) -> std::optional<std::string> {
    if (id == "m1") return "hello from claude";
    return std::nullopt;
  });
  EXPECT_EQ(bound.readTranscript("m1"), "hello from claude");
  EXPECT_EQ(bound.readTranscript("zzz"), std::nullopt);
  EXPECT_EQ(bound.inputSink(), adapter.inputSink());
}

TEST(HarnessAdapters, RegistryResolvesTerminalsOnly) {
  const auto sink = terminalSink();
  const HarnessAdapterRegistry registry(sink);
  const auto found = registry.adapterFor(adapterTarget("com.apple.Terminal"));
  // An ASSERT, because the next lines dereference the result; a target with no adapter gives
  // nullptr.
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id(), "claude-code");
  EXPECT_EQ(found->inputSink(), sink);
  EXPECT_EQ(registry.adapterFor(adapterTarget("com.apple.TextEdit")), nullptr);
}

}  // namespace
}  // namespace murla::dictation
