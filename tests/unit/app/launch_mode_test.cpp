// The launch modes from the command line.
#include "app/launch_mode.h"

#include <gtest/gtest.h>

namespace murla {
namespace {

std::vector<std::pair<std::string, std::string>> notified;
bool serviceRuns = false;
bool fakeNotifier(const std::string&, const std::string& cmd, const std::string& url) {
  notified.emplace_back(cmd, url);
  return serviceRuns;
}

TEST(LaunchMode, TableOfCommandLines) {
  using app::CaptionsServeMode;
  using app::ExitNow;
  using app::PlayerArgs;
  using app::ServiceMode;
  const std::string home = std::getenv("HOME");
  const std::string def = home + "/.claude/tts/service.sock";
  auto player = [](std::function<void(PlayerArgs&)> f) {
    PlayerArgs p;
    p.wav = "a.wav";
    f(p);
    return app::Mode(p);
  };
  struct Case {
    std::vector<std::string> argv;
    bool running;
    app::Mode mode;
  };
  const std::vector<Case> cases = {
      {{"murla"}, true, ExitNow{0, ""}},
      {{"murla"}, false, ServiceMode{def, {}}},
      {{"murla", "tts://session/s1/message/m2"}, true, ExitNow{0, ""}},
      {{"murla", "tts://session/s1"}, false, ServiceMode{def, {"tts://session/s1"}}},
      {{"murla", "--service", "--socket"}, false, ExitNow{2, "--service requires --socket <path>"}},
      {{"murla", "--service"}, false, ExitNow{2, "--service requires --socket <path>"}},
      {{"murla", "--service", "--socket", ""}, false, ExitNow{2, "--service requires --socket <path>"}},
      {{"murla", "--captions-serve"}, false, ExitNow{2, "--captions-serve requires --socket <path>"}},
      {{"murla", "--service", "--socket", "/a", "--socket", "/b"}, false, ServiceMode{"/b", {}}},
      {{"murla", "--captions-serve", "--service", "--socket", "/s"}, false, ServiceMode{"/s", {}}},
      {{"murla", "--captions-serve", "--socket", "/c"}, false, CaptionsServeMode{"/c"}},
      {{"murla", "a.wav"}, false, player([](PlayerArgs&) {})},
      {{"murla", "a.wav", "--volume", "150"}, false, player([](PlayerArgs& p) { p.volume = 1.0f; })},
      {{"murla", "a.wav", "--volume", "-5"}, false, player([](PlayerArgs& p) { p.volume = 0.0f; })},
      {{"murla", "a.wav", "--volume", "50"}, false, player([](PlayerArgs& p) { p.volume = 0.5f; })},
      {{"murla", "a.wav", "--volume", "+7"}, false, player([](PlayerArgs& p) { p.volume = 0.07f; })},
      {{"murla", "a.wav", "--volume", "abc"}, false, player([](PlayerArgs&) {})},
      {{"murla", "a.wav", "--volume", "99999999999999999999"}, false, player([](PlayerArgs&) {})},
      {{"murla", "a.wav", "--title", "--captions"}, false, player([](PlayerArgs& p) { p.title = "--captions"; })},
      {{"murla", "a.wav", "--captions"}, false, player([](PlayerArgs& p) { p.captions = true; })},
      {{"murla", "a.wav", "--title"}, false, player([](PlayerArgs&) {})},
      {{"murla", "a.wav", "--captions-sock", "/c.sock", "--artist", "", "--snippet", "s"}, false,
       player([](PlayerArgs& p) {
         p.captionsSock = "/c.sock";
         p.artist = "";
         p.snippet = "s";
       })},
      {{"murla", "--volume"}, false, app::Mode(PlayerArgs{"--volume", 1.0f, "Claude narration", "TTS", "", false, {}})},
  };
  for (const auto& c : cases) {
    serviceRuns = c.running;
    notified.clear();
    const app::Mode got = app::parseMode(c.argv, &fakeNotifier);
    std::string joined;
    for (const auto& a : c.argv) joined += a + " ";
    EXPECT_TRUE(got == c.mode) << joined;
  }
  // The hand-off line of a bare launch is a search; a link is an open.
  serviceRuns = true;
  notified.clear();
  app::parseMode({"murla"}, &fakeNotifier);
  app::parseMode({"murla", "tts://session/x"}, &fakeNotifier);
  app::parseMode({"murla", "--service", "--socket", "/s"}, &fakeNotifier);
  EXPECT_EQ(notified, (std::vector<std::pair<std::string, std::string>>{{"search", ""}, {"open", "tts://session/x"}}));
}

}  // namespace
}  // namespace murla
