// The two command tables: what each control command does to the targets,
// and the legacy caption server's own table.
#include "ports/commands.h"
#include "core/ipc_server.h"
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace murla {
namespace {

// Writes down each call as one line.
template <class Targets>
struct Recording : Targets {
  // Entries keep the order of arrival and each override appends exactly one, so the size of the
  // list is the number of target calls.
  std::vector<std::string> calls;
  void setCaptionText(const std::string& t) override { calls.push_back("set " + t); }
  // std::to_string prints six decimals, so a progress of 0.5 is recorded as "highlight 0.500000".
  void highlightCaption(double p) override { calls.push_back("highlight " + std::to_string(p)); }
  void showCaptions() override { calls.push_back("show"); }
  void hideCaptions() override { calls.push_back("hide"); }
  void quit() override { calls.push_back("quit"); }
};

// Exactly the one call `call`, or none when it is empty.
void expectOneCallOrNone(const std::vector<std::string>& calls, const std::string& call, const char* json) {
  if (call.empty()) {
    // The conditional reads calls[0] only when there is an entry, so building the message cannot
    // index an empty vector.
    EXPECT_TRUE(calls.empty()) << json << " -> " << (calls.empty() ? "" : calls[0]);
  } else {
    // ASSERT leaves this helper when the count is wrong, so calls[0] below exists. It returns from
    // the helper alone, and the caller's loop still goes on to its next case.
    ASSERT_EQ(calls.size(), 1u) << json;
    EXPECT_EQ(calls[0], call) << json;
  }
}

// Adds the overrides that the full set of control targets needs on top of the caption ones. The
// base is a template so that the same caption recording also serves CaptionTargets in the legacy
// table's test.
struct Recorder : Recording<ports::CommandTargets> {
  void play(const AudioChunk& c) override {
    // Bars separate the fields in a fixed order, so an empty field stays visible as two bars in a
    // row. In "play /tmp/a.wav||Claude|TTS||||kept" the text, album line, session id and message
    // id are all empty.
    calls.push_back("play " + c.url + "|" + c.text + "|" + c.title + "|" + c.artist + "|" + c.albumLine + "|" +
                    c.sessionId + "|" + c.messageId + "|" + (c.ephemeral ? "ephemeral" : "kept"));
  }
  void clearPlayback() override { calls.push_back("clear"); }
  void openSearch() override { calls.push_back("search"); }
  void openSettings() override { calls.push_back("settings"); }
  // The suffix appears only for a true flag, which lets the table show that a submit of "yes"
  // counts as false.
  void inject(const std::string& t, bool s) override { calls.push_back("inject " + t + (s ? " +submit" : "")); }
  void scrub(std::int64_t i) override { calls.push_back("scrub " + std::to_string(i)); }
  void speakText(const std::string& t) override { calls.push_back("speak text " + t); }
  void speakFile(const std::string& p) override { calls.push_back("speak file " + p); }
  void speakSelection() override { calls.push_back("speak selection"); }
  void openUrl(const std::string& u) override { calls.push_back("open " + u); }
  void attachAgentSession(const transcripts::SessionAddress& s) override {
    calls.push_back("attach " + s.id + "|" + s.cwd + "|" + s.transcript + "|" + s.source + "|" + s.branch + "|" +
                    s.title);
  }
};

TEST(ControlCommands, TableOfCommands) {
  // A relative wav path is resolved against the working directory of the process, so the expected
  // text has to be built at run time.
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    const char* json;
    std::string call;  // empty: nothing happens
  };
  // A required field that is missing or of the wrong type means no call, as for play without wav.
  // An optional one falls back instead: title and artist become Claude and TTS, and a scrub index
  // of "3" reads as 0. The album line is the snippet if given, otherwise the text. Scrub drops the
  // fraction toward zero, so 2.9 gives 2 and -2.9 gives -2, and stops at one million either way.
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
      {R"({"cmd":"settings"})", "settings"},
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
      {R"({"cmd":"attach","id":"s1","transcript":"/w/.aider.chat.history.md","source":"aider","cwd":"/w"})",
       "attach s1|/w|/w/.aider.chat.history.md|aider||"},
      {R"({"proto":2,"cmd":"attach","args":{"id":"s2","transcript":"/t.jsonl","source":"pi","branch":"b","title":"T"}})",
       "attach s2||/t.jsonl|pi|b|T"},
      {R"({"cmd":"attach","id":"s1","source":"aider"})", ""},
      {R"({"cmd":"attach","id":"s1","transcript":"/t.jsonl"})", ""},
      {R"({"cmd":"attach","transcript":"/t.jsonl","source":"pi"})", ""},
      {R"({"cmd":"attach","id":7,"transcript":"/t.jsonl","source":"pi"})", ""},
      {R"({"cmd":"skip"})", ""},
      {R"({"cmd":"pause"})", ""},
      {R"({"cmd":"PLAY","wav":"/a.wav"})", ""},
      {R"({"cmd":7})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each row keeps the calls of one command from being counted in the next.
    Recorder r;
    ports::dispatchControlCommand(IPCServer::normalize(Json::parse(c.json)), r);
    expectOneCallOrNone(r.calls, c.call, c.json);
  }
  // The version-2 form plays exactly like the flat one.
  Recorder flat, nested;
  // The flat line has every field at the top level, while the nested one keeps wav, text and
  // sessionId under args and messageId under target. IPCServer::normalize must bring both to the
  // same shape before dispatch, or the recorded play lines differ.
  ports::dispatchControlCommand(
      IPCServer::normalize(Json::parse(R"({"proto":1,"cmd":"play","wav":"/a.wav","text":"hi","sessionId":"s1","messageId":"m9"})")),
      flat);
  ports::dispatchControlCommand(
      IPCServer::normalize(Json::parse(
          R"({"proto":2,"kind":"command","cmd":"play","args":{"wav":"/a.wav","text":"hi","sessionId":"s1"},"target":{"messageId":"m9"}})")),
      nested);
  EXPECT_EQ(flat.calls, nested.calls);
}

// The legacy caption server's lines: its own table of the same row type,
// where missing values read as empty and only caption commands exist.
TEST(ControlCommands, CaptionTableOfTheLegacyServer) {
  struct Case {
    const char* json;
    const char* call;  // empty: nothing happens
  };
  // Unlike the control table, a missing or mistyped value does not stop the call: set without text
  // sends an empty caption, and a progress given as a string becomes 0. Clear is carried out as a
  // set with empty text. Names are matched by exact case, and a line that is not an object reaches
  // no target.
  const Case cases[] = {
      {R"({"cmd":"set","text":"Hello"})", "set Hello"},
      {R"({"cmd":"set"})", "set "},
      {R"({"cmd":"set","text":5})", "set "},
      {R"({"cmd":"highlight","progress":0.25})", "highlight 0.250000"},
      {R"({"cmd":"highlight","progress":"0.25"})", "highlight 0.000000"},
      {R"({"cmd":"show"})", "show"},
      {R"({"cmd":"hide"})", "hide"},
      {R"({"cmd":"clear"})", "set "},
      {R"({"cmd":"quit"})", "quit"},
      {R"({"cmd":"play","wav":"/a.wav"})", ""},
      {R"({"cmd":"search"})", ""},
      {R"({"cmd":"SET","text":"x"})", ""},
      {R"({"text":"x"})", ""},
      {R"(["set"])", ""},
  };
  for (const auto& c : cases) {
    Recording<ports::CaptionTargets> r;
    // The table is passed in explicitly and the parsed line goes to it directly, without
    // IPCServer::normalize, so these rows use the flat form only.
    ports::dispatchCommand(ports::captionCommandTable(), Json::parse(c.json), r);
    expectOneCallOrNone(r.calls, c.call, c.json);
  }
}

TEST(ControlCommands, ScrubIndexNeverOverflows) {
  // NaN and the infinities have no usable index and give nullopt, whereas finite values are
  // limited to one million.
  EXPECT_EQ(ports::scrubIndexFrom(std::nan("")), std::nullopt);
  EXPECT_EQ(ports::scrubIndexFrom(INFINITY), std::nullopt);
  EXPECT_EQ(ports::scrubIndexFrom(-INFINITY), std::nullopt);
  // This double is 2^63, one more than the largest std::int64_t. Converting it before limiting it
  // would be undefined behaviour, so the limit has to be applied while the value is still a
  // double.
  EXPECT_EQ(ports::scrubIndexFrom(9.2233720368547758e18), 1000000);
  EXPECT_EQ(ports::scrubIndexFrom(-0.5), 0);
}

// ------------------------------------------------------------ launch modes

}  // namespace
}  // namespace murla

// Why a control command was refused: the dispatcher names the reason for
// every line it does not carry out (the service logs it), and none for a
// line it ran.
namespace murla::ports {
namespace {

// Counts the commands that reached a target.
struct CountingTargets : CommandTargets {
  // A bare count is enough here, because a refused line must reach no target at all, whichever it
  // would have been.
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
  void attachAgentSession(const transcripts::SessionAddress&) override { ++calls; }
};

TEST(ControlCommandRefusals, EachRefusedLineSaysWhyAndRunsNothing) {
  struct Case {
    const char* json;
    const char* why;  // empty: carried out
  };
  // The reasons follow the order of the checks: the line must be an object, then cmd must be a
  // string, then the name must be known, then the required fields must fit. An empty cmd is still
  // a string, so it is an unknown command, while 7 is no string. A missing field is reported by
  // name, so attach with id and source but no transcript names transcript.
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
      {R"({"cmd":"attach","id":"a","source":"aider"})", "missing or mistyped \"transcript\""},
      {R"({"cmd":"show"})", ""},
      {R"({"cmd":"play","wav":"/a.wav"})", ""},
      {R"({"proto":2,"cmd":"set","args":{"text":"hi"}})", ""},
      // Carried out, and then found to have nothing to do: not a refusal.
      {R"({"cmd":"inject","text":""})", ""},
  };
  for (const auto& c : cases) {
    CountingTargets targets;
    const auto why = dispatchControlCommand(IPCServer::normalize(Json::parse(c.json)), targets);
    // For accepted rows the count is left unchecked, since inject with empty text is accepted and
    // still calls no target.
    if (std::string(c.why).empty()) {
      EXPECT_EQ(why, std::nullopt) << c.json;
    } else {
      // Wrapping the expected reason in an optional compares the text itself and makes a missing
      // reason fail the check, with no need to dereference an empty result.
      EXPECT_EQ(why, std::optional<std::string>(c.why)) << c.json;
      EXPECT_EQ(targets.calls, 0) << c.json;
    }
  }
}

}  // namespace
}  // namespace murla::ports
