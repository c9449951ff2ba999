// The control-command table: what each command does to the targets.
#include "app/coordinator/control_commands.h"
#include "core/ipc_server.h"
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace murla {
namespace {

// Feeds JSON commands through Json::parse, IPCServer::normalize and app::dispatchControlCommand,
// as a chain, into a recorder that turns each target call into one string. The strings are then
// compared with a table, so a wrong target, a wrong argument and an extra call all show up as a
// mismatch. A second test calls app::scrubIndexFrom directly, for numbers that JSON text cannot
// spell, such as NaN.
struct Recorder : app::CommandTargets {
  std::vector<std::string> calls;
  void play(const AudioChunk& c) override {
    calls.push_back("play " + c.url + "|" + c.text + "|" + c.title + "|" + c.artist + "|" + c.albumLine + "|" +
                    c.sessionId + "|" + c.messageId + "|" + (c.ephemeral ? "ephemeral" : "kept"));
  }
  void setCaptionText(const std::string& t) override { calls.push_back("set " + t); }
  // std::to_string prints a double with six decimals, which is why 0.5 is expected as "highlight
  // 0.500000".
  void highlightCaption(double p) override { calls.push_back("highlight " + std::to_string(p)); }
  void showCaptions() override { calls.push_back("show"); }
  void hideCaptions() override { calls.push_back("hide"); }
  void clearPlayback() override { calls.push_back("clear"); }
  void quit() override { calls.push_back("quit"); }
  void openSearch() override { calls.push_back("search"); }
  void inject(const std::string& t, bool s) override { calls.push_back("inject " + t + (s ? " +submit" : "")); }
  void scrub(std::int64_t i) override { calls.push_back("scrub " + std::to_string(i)); }
  void speakText(const std::string& t) override { calls.push_back("speak text " + t); }
  void speakFile(const std::string& p) override { calls.push_back("speak file " + p); }
  void speakSelection() override { calls.push_back("speak selection"); }
  void openUrl(const std::string& u) override { calls.push_back("open " + u); }
};

TEST(ControlCommands, TableOfCommands) {
  // A relative wav path is expected to be resolved against the working directory, so the
  // expectation is built at run time: "rel/b.wav" becomes cwd + "/rel/b.wav".
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    const char* json;
    std::string call;  // empty: nothing happens
  };
  // In the play rows the title falls back to "Claude", the artist to "TTS", and the album line to
  // the text when there is no snippet. A value of the wrong type counts as absent: "submit":"yes"
  // does not submit, and "index":"3" scrubs to 0. Scrub indexes are cut toward zero, then held
  // within one million either way.
  const std::vector<Case> cases = {
      {R"({"proto":1,"cmd":"play","wav":"/tmp/a.wav"})", "play /tmp/a.wav||Claude|TTS||||kept"},
      {R"({"cmd":"play","wav":"/a.wav","text":"hi"})", "play /a.wav|hi|Claude|TTS|hi|||kept"},
      {R"({"cmd":"play","wav":"/a.wav","text":"hi","snippet":"s","title":"T","artist":"A","sessionId":"s1","messageId":"m"})",
       "play /a.wav|hi|T|A|s|s1|m|kept"},
      {R"({"cmd":"play","wav":"rel/b.wav"})", "play " + cwd + "/rel/b.wav||Claude|TTS||||kept"},
      {R"({"cmd":"play"})", ""},
      {R"({"cmd":"play","wav":5})", ""},
      {R"({"cmd":"set","text":"Hello"})", "set Hello"},
      {R"({"cmd":"set"})", ""},
      {R"({"cmd":"highlight","progress":0.5})", "highlight 0.500000"},
      {R"({"cmd":"highlight","progress":"0.5"})", ""},
      {R"({"cmd":"show"})", "show"},
      {R"({"cmd":"hide"})", "hide"},
      {R"({"cmd":"clear"})", "clear"},
      {R"({"cmd":"quit"})", "quit"},
      {R"({"cmd":"search"})", "search"},
      {R"({"cmd":"inject","text":"hello","submit":true})", "inject hello +submit"},
      {R"({"cmd":"inject","text":""})", ""},
      {R"({"cmd":"inject","text":"x","submit":"yes"})", "inject x"},
      {R"({"cmd":"scrub"})", "scrub 0"},
      {R"({"cmd":"scrub","index":2.9})", "scrub 2"},
      {R"({"cmd":"scrub","index":-2.9})", "scrub -2"},
      {R"({"cmd":"scrub","index":1e300})", "scrub 1000000"},
      {R"({"cmd":"scrub","index":-1e300})", "scrub -1000000"},
      {R"({"cmd":"scrub","index":18446744073709551615})", "scrub 1000000"},
      {R"({"cmd":"scrub","index":-9223372036854775808})", "scrub -1000000"},
      {R"({"cmd":"scrub","index":"3"})", "scrub 0"},
      {R"({"cmd":"speak","value":"hello"})", "speak text hello"},
      {R"({"cmd":"speak","shape":"file","value":"/f.txt"})", "speak file /f.txt"},
      {R"({"cmd":"speak","shape":"file"})", ""},
      {R"({"cmd":"speak","shape":"image","value":"x"})", ""},
      {R"({"cmd":"speak","shape":"clipboard"})", "speak selection"},
      {R"({"cmd":"open","url":"tts://session/a"})", "open tts://session/a"},
      {R"({"cmd":"open"})", ""},
      {R"({"cmd":"skip"})", ""},
      {R"({"cmd":"pause"})", ""},
      {R"({"cmd":"PLAY","wav":"/a.wav"})", ""},
      {R"({"cmd":7})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    // A new recorder for each row keeps the calls of one command from being counted for the next.
    Recorder r;
    app::dispatchControlCommand(IPCServer::normalize(Json::parse(c.json)), r);
    if (c.call.empty()) {
      EXPECT_TRUE(r.calls.empty()) << c.json << " -> " << (r.calls.empty() ? "" : r.calls[0]);
    } else {
      // The size must be asserted before calls[0] is read, since indexing an empty vector is
      // undefined. A failure here ends the whole test, so later rows do not run.
      ASSERT_EQ(r.calls.size(), 1u) << c.json;
      EXPECT_EQ(r.calls[0], c.call) << c.json;
    }
  }
  // The version-2 form plays exactly like the flat one.
  Recorder flat, nested;
  app::dispatchControlCommand(
      IPCServer::normalize(Json::parse(R"({"proto":1,"cmd":"play","wav":"/a.wav","text":"hi","sessionId":"s1","messageId":"m9"})")),
      flat);
  // Here the parameters sit under "args" and the message id under "target"; normalize has to bring
  // both to where the dispatcher looks for them.
  app::dispatchControlCommand(
      IPCServer::normalize(Json::parse(
          R"({"proto":2,"kind":"command","cmd":"play","args":{"wav":"/a.wav","text":"hi","sessionId":"s1"},"target":{"messageId":"m9"}})")),
      nested);
  EXPECT_EQ(flat.calls, nested.calls);
}

// The result is an optional: a number that is not finite gives no index at all, while a finite one
// of whatever size gives a clamped index.
TEST(ControlCommands, ScrubIndexNeverOverflows) {
  // NaN compares false with every bound, so a range check alone would not catch it.
  EXPECT_EQ(app::scrubIndexFrom(std::nan("")), std::nullopt);
  EXPECT_EQ(app::scrubIndexFrom(INFINITY), std::nullopt);
  EXPECT_EQ(app::scrubIndexFrom(-INFINITY), std::nullopt);
  // This double is 2^63, one past the largest int64. Converting it before clamping would be
  // undefined behaviour, so the clamp has to come first.
  EXPECT_EQ(app::scrubIndexFrom(9.2233720368547758e18), 1000000);
  // Cutting toward zero gives 0 here; rounding down would give -1.
  EXPECT_EQ(app::scrubIndexFrom(-0.5), 0);
}

// ------------------------------------------------------------ launch modes

}  // namespace
}  // namespace murla
