// Why a control command was refused: the dispatcher names the reason for
// every line it does not carry out (the service logs it), and none for a
// line it ran.
#include "ports/commands.h"
#include "core/ipc_server.h"
#include "core/json.h"

#include <gtest/gtest.h>

namespace murla::ports {
namespace {

// Counts the commands that reached a target.
struct CountingTargets : CommandTargets {
  int calls = 0;
  void play(const AudioChunk&) override { ++calls; }
  void setCaptionText(const std::string&) override { ++calls; }
  void highlightCaption(double) override { ++calls; }
  void showCaptions() override { ++calls; }
  void hideCaptions() override { ++calls; }
  void clearPlayback() override { ++calls; }
  void quit() override { ++calls; }
  void openSearch() override { ++calls; }
  void openSettings() override { ++calls; }
  void inject(const std::string&, bool) override { ++calls; }
  void scrub(std::int64_t) override { ++calls; }
  void speakText(const std::string&) override { ++calls; }
  void speakFile(const std::string&) override { ++calls; }
  void speakSelection() override { ++calls; }
  void openUrl(const std::string&) override { ++calls; }
};

TEST(ControlCommandRefusals, EachRefusedLineSaysWhyAndRunsNothing) {
  struct Case {
    const char* json;
    const char* why;  // empty: carried out
  };
  const Case cases[] = {
      {R"({"cmd":"skip"})", "unknown command"},
      {R"({"cmd":"Show"})", "unknown command"},
      {R"({"cmd":""})", "unknown command"},
      {R"({"cmd":7})", "no \"cmd\" string"},
      {R"({})", "no \"cmd\" string"},
      {R"([1,2])", "not an object"},
      {R"({"cmd":"play"})", "missing or mistyped \"wav\""},
      {R"({"cmd":"play","wav":5})", "missing or mistyped \"wav\""},
      {R"({"cmd":"highlight","progress":"0.5"})", "missing or mistyped \"progress\""},
      {R"({"cmd":"open"})", "missing or mistyped \"url\""},
      {R"({"cmd":"show"})", ""},
      {R"({"cmd":"play","wav":"/a.wav"})", ""},
      {R"({"proto":2,"cmd":"set","args":{"text":"hi"}})", ""},
      // Carried out, and then found to have nothing to do: not a refusal.
      {R"({"cmd":"inject","text":""})", ""},
  };
  for (const auto& c : cases) {
    CountingTargets targets;
    const auto why = dispatchControlCommand(IPCServer::normalize(Json::parse(c.json)), targets);
    if (std::string(c.why).empty()) {
      EXPECT_EQ(why, std::nullopt) << c.json;
    } else {
      EXPECT_EQ(why, std::optional<std::string>(c.why)) << c.json;
      EXPECT_EQ(targets.calls, 0) << c.json;
    }
  }
}

}  // namespace
}  // namespace murla::ports
