// The command line as a person types it: help and version, mistyped options,
// links that name no session, and the note for a volume out of range. None
// of them may reach a running service or be taken for a file name.
#include "app/command_line.h"
#include "app/launch_mode.h"
#include "core/text.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace murla::app {
namespace {

using Outcome = HandOff::Outcome;

std::vector<std::string> handedOver;
HandOff recordingNotifier(const std::string&, const std::string& cmd, const std::string& url, Deadline) {
  handedOver.push_back(cmd + " " + url);
  return {Outcome::taken, 4242};  // a service runs: anything handed over would be taken
}

// A service still starting: the n-th call answers `answers[n]`, the last
// entry standing for all later calls (none: it never answers). Each call
// recorded.
std::vector<bool> answers;
HandOff startingService(const std::string& socket, const std::string& cmd, const std::string& url, Deadline) {
  const std::size_t n = handedOver.size();
  handedOver.push_back(socket + " " + cmd + " " + url);
  const bool answered = !answers.empty() && answers[std::min(n, answers.size() - 1)];
  return {answered ? Outcome::taken : Outcome::noService, std::nullopt};
}

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += a + " ";
  return s;
}

TEST(LaunchModeUsage, HelpAndVersionAloneAnswerOnStandardOutput) {
  struct Case {
    std::vector<std::string> argv;
    ExitNow want;
  };
  const Case cases[] = {
      {{"murla", "--help"}, ExitNow{0, usageText(), true}},
      {{"murla", "-h"}, ExitNow{0, usageText(), true}},
      {{"murla", "-h", "a.wav"}, ExitNow{2, "murla: -h takes no other arguments"}},
      {{"murla", "--version"}, ExitNow{0, std::string("murla ") + MURLA_VERSION + "\n", true}},
      {{"murla", "--help", "a.wav"}, ExitNow{2, "murla: --help takes no other arguments"}},
      {{"murla", "--version", "--captions"}, ExitNow{2, "murla: --version takes no other arguments"}},
      {{"murla", "--settings", "x"}, ExitNow{2, "murla: --settings takes no other arguments"}},
      {{"murla", "--quit", "x"}, ExitNow{2, "murla: --quit takes no other arguments"}},
      {{"murla", "--speak-selection", "x"}, ExitNow{2, "murla: --speak-selection takes no other arguments"}},
  };
  for (const auto& c : cases) {
    handedOver.clear();
    const Mode got = parseMode(c.argv, &recordingNotifier);
    EXPECT_TRUE(got == Mode(c.want)) << joined(c.argv);
    EXPECT_TRUE(handedOver.empty()) << joined(c.argv);
  }
  const std::string usage = usageText();
  for (const char* mode : {"murla tts://session/", "--service --socket", "--speak-selection", "--captions-serve --socket", "FILE.wav",
                           "--volume 0-100", "--captions-sock", "-h | --help | --version"})
    EXPECT_NE(usage.find(mode), std::string::npos) << mode;
}

TEST(LaunchModeUsage, LeadingArgumentsThatAreNoOptionAreRefusedByName) {
  const std::vector<std::string> unknown = {"--hlep", "-H", "-", "--", "-v", "--volume=50", "--SERVICE", "-\x1b[2Jx"};
  for (const auto& arg : unknown) {
    handedOver.clear();
    const Mode got = parseMode({"murla", arg, "a.wav"}, &recordingNotifier);
    const auto* exit = std::get_if<ExitNow>(&got);
    ASSERT_NE(exit, nullptr) << arg;
    EXPECT_EQ(exit->status, 2) << arg;
    EXPECT_FALSE(exit->toStdout);
    EXPECT_EQ(exit->message, unknownOptionMessage(arg));
    EXPECT_TRUE(handedOver.empty()) << arg;
  }
  EXPECT_EQ(unknownOptionMessage("--hlep"),
            "murla: unknown option '--hlep' (see murla --help; a file whose name starts with '-' is given as "
            "./--hlep)");
  // The argument is echoed without its control bytes.
  EXPECT_EQ(unknownOptionMessage("-\x1b[2J").find('\x1b'), std::string::npos);
  // Spelled out as a file name only while it is shown whole.
  const std::string atTheBound = "-" + std::string(kShownArgumentCharacters - 1, 'x');
  EXPECT_TRUE(unknownOptionMessage(atTheBound).ends_with(" is given as ./" + atTheBound + ")"));
  EXPECT_TRUE(unknownOptionMessage(atTheBound + "x").ends_with(" is given as ./NAME)"));

  // What stays as it was: a known option in front is the file name, a
  // file name of another shape plays, and the server modes ignore the rest.
  EXPECT_TRUE(std::holds_alternative<PlayerArgs>(parseMode({"murla", "--captions"}, &recordingNotifier)));
  EXPECT_TRUE(std::holds_alternative<PlayerArgs>(parseMode({"murla", "./-odd.wav"}, &recordingNotifier)));
  EXPECT_TRUE(parseMode({"murla", "--bogus", "--service", "--socket", "/s"}, &recordingNotifier) ==
              Mode(ServiceMode{"/s", {}}));
}

TEST(LaunchModeUsage, LinksThatNameNoSessionAreRefusedBeforeAnyHandOff) {
  struct Case {
    const char* url;
    const char* why;  // empty: the link is handed over
  };
  const Case cases[] = {
      {"tts://session/0123abcd-0000", ""},
      {"tts://session/s1/message/m2", ""},
      {"tts://session/", "a Murla link is tts://session/"},
      {"tts://", "a Murla link is tts://session/"},
      {"tts://sessions/abc", "a Murla link is tts://session/"},
      {"tts://session/%zz", "a Murla link is tts://session/"},
      {"tts://session/..", "'..' is not a session id"},
      {"tts://session/a%2Fb", "'a/b' is not a session id"},
      {"tts://session/a%0Ab", "'a\\x0Ab' is not a session id"},
  };
  for (const auto& c : cases) {
    handedOver.clear();
    const Mode got = parseMode({"murla", c.url}, &recordingNotifier);
    if (std::string(c.why).empty()) {
      EXPECT_TRUE(got == Mode(ExitNow{0, ""})) << c.url;
      EXPECT_EQ(handedOver, std::vector<std::string>{std::string("open ") + c.url});
      continue;
    }
    const auto* exit = std::get_if<ExitNow>(&got);
    ASSERT_NE(exit, nullptr) << c.url;
    EXPECT_EQ(exit->status, 2) << c.url;
    EXPECT_EQ(exit->message.rfind("murla: cannot open '", 0), 0u) << exit->message;
    EXPECT_NE(exit->message.find(c.why), std::string::npos) << exit->message;
    EXPECT_TRUE(handedOver.empty()) << c.url;
  }
}

// What a refused argument looks like on standard error: quoted, cut to a
// bound, and every character that would act on the terminal line escaped.
TEST(LaunchModeUsage, ArgumentsAreShownCutAndWithTheirLineControlsEscaped) {
  struct Case {
    const char* name;
    std::string arg;
    std::string shown;
  };
  const std::string hundredK(100000, 'a');
  const Case cases[] = {
      {"plain", "tts://session/abc", "'tts://session/abc'"},
      {"other scripts stay", "caf\u00e9 \u65e5\u672c \u05d0", "'caf\u00e9 \u65e5\u672c \u05d0'"},
      {"escape sequence", "a\x1b[2Jb", "'a\\x1B[2Jb'"},
      {"line feed and tab", "a\nb\tc", "'a\\x0Ab\\x09c'"},
      {"delete", "a\x7f", "'a\\x7F'"},
      {"C1 control", "a\u009bb", "'a\\u009Bb'"},
      {"right-to-left override", "evil\u202Etxt.exe", "'evil\\u202Etxt.exe'"},
      {"embeddings and pop", "\u202A\u202B\u202C\u202D", "'\\u202A\\u202B\\u202C\\u202D'"},
      {"isolates", "\u2066x\u2067y\u2068z\u2069", "'\\u2066x\\u2067y\\u2068z\\u2069'"},
      {"marks", "l\u200Er\u200F\u061C", "'l\\u200Er\\u200F\\u061C'"},
      {"line separator", "a\u2028b", "'a\\u2028b'"},
      {"zero width and byte order mark", "a\u200Bb\uFEFF", "'a\\u200Bb\\uFEFF'"},
      {"tag character", "a\U000E0041", "'a\\U000E0041'"},
      {"not UTF-8", "a\xff\xc3", "'a\\xFF\\xC3'"},
      {"encoded surrogate", "\xed\xa0\x80", "'\\xED\\xA0\\x80'"},
      {"backslash", "a\\x1B", "'a\\\\x1B'"},
      {"at the bound", std::string(kShownArgumentCharacters, 'b'), "'" + std::string(kShownArgumentCharacters, 'b') + "'"},
      {"100 kB", "tts://session/" + hundredK,
       "'tts://session/" + std::string(kShownArgumentCharacters - 14, 'a') + "\u2026' (100014 bytes)"},
      {"cut between characters", std::string(kShownArgumentCharacters - 1, 'b') + "\u00e9\u00e9",
       "'" + std::string(kShownArgumentCharacters - 1, 'b') + "\u00e9\u2026' (" +
           std::to_string(kShownArgumentCharacters + 3) + " bytes)"},
      {"cut counts an escape as one", std::string(kShownArgumentCharacters, '\x1b') + "x",
       "'" + [] {
         std::string s;
         for (std::size_t i = 0; i < kShownArgumentCharacters; ++i) s += "\\x1B";
         return s;
       }() + "\u2026' (" + std::to_string(kShownArgumentCharacters + 1) + " bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(quotedArgument(c.arg), c.shown) << c.name;
}

// The launch itself: a refused link's line names the argument that way,
// whichever check refused it, and hands nothing over.
TEST(LaunchModeUsage, ARefusedLinkIsShownBoundedAndWithoutLineControls) {
  struct Case {
    const char* name;
    std::string url;
    int status;
    std::string why;
  };
  const std::string longId(100000, 'a');
  const Case cases[] = {
      {"an id of 100 kB", "tts://session/" + longId, 2, "is not a session id"},
      {"an id of 100 kB and a message", "tts://session/" + longId + "/message/m1", 2, "is not a session id"},
      {"an override in a link of 100 kB", "tts://session/\u202E" + longId, 2, "a Murla link is tts://session/"},
      {"an override in the link", "tts://session/abc\u202Edef", 2, "a Murla link is tts://session/"},
      {"an override in the id", "tts://session/abc%E2%80%AEdef", 1,
       "no session 'abc\\u202Edef' in the session index or the agents' folders"},
      {"isolates in the id", "tts://session/%E2%81%A7abc%E2%81%A9", 1, "no session '\\u2067abc\\u2069'"},
      {"an escape sequence in the id", "tts://session/a%1B%5B2Jb", 2, "'a\\x1B[2Jb' is not a session id"},
      {"a C1 control in the link", "tts://sessions/\u009b2J", 2, "a Murla link is tts://session/"},
  };
  const auto nowhere = [](const std::string&) { return false; };
  for (const Case& c : cases) {
    handedOver.clear();
    const Mode got = parseMode({"murla", c.url}, &recordingNotifier, nullptr, nowhere);
    const auto* exit = std::get_if<ExitNow>(&got);
    ASSERT_NE(exit, nullptr) << c.name;
    EXPECT_EQ(exit->status, c.status) << c.name;
    EXPECT_FALSE(exit->toStdout) << c.name;
    EXPECT_EQ(exit->message.rfind("murla: cannot open " + quotedArgument(c.url) + ": ", 0), 0u) << exit->message;
    EXPECT_NE(exit->message.find(c.why), std::string::npos) << exit->message;
    EXPECT_LT(exit->message.size(), 4 * kShownArgumentCharacters + 200) << c.name;
    for (const char* raw : {"\x1b", "\u202E", "\u2067", "\u2069", "\u009b"})
      EXPECT_EQ(exit->message.find(raw), std::string::npos) << c.name;
    EXPECT_TRUE(handedOver.empty()) << c.name;
  }
  // A mistyped option is shown the same way.
  const std::string option = unknownOptionMessage("--\u202Eevil" + longId);
  EXPECT_EQ(option.find("\u202E"), std::string::npos);
  EXPECT_NE(option.find("'--\\u202Eevil"), std::string::npos) << option;
  EXPECT_LT(option.size(), 4 * kShownArgumentCharacters + 200);
}

// What a terminal would act on in `line` (a C0 control, DEL, a C1 control,
// a bidirectional mark, embedding, override or isolate, or bytes that are no
// UTF-8, a lone C1 byte among them), as "U+XXXX at N"; empty when nothing.
// Read through ICU's decoder, not the escaping under test.
std::string lineControlIn(const std::string& line) {
  if (!text::isValidUtf8(line)) return "bytes that are no UTF-8";
  const std::u16string units = text::toUtf16(line);
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t c = units[i];
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
        (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)) {
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
      return std::string(name) + " at " + std::to_string(i);
    }
  }
  return {};
}

// An argument whose control comes right before, at or after the cut, and
// more bytes after it: whatever its length, the refusal shows no control
// (a 135-byte option of 120 characters, ESC[31m and 10 bytes once ended its
// line with the raw argument), and an option that cannot be shown as it is
// is never spelled out as a file name.
TEST(LaunchModeUsage, NoLineControlReachesTheTerminalAtAnyLengthAroundTheCut) {
  struct Control {
    const char* name;
    std::string raw;
    std::string percentEncoded;
  };
  const Control controls[] = {
      {"an escape sequence", "\x1b[31m", "%1B%5B31m"},
      {"a bell", "\a", "%07"},
      {"a right-to-left override", "\u202E", "%E2%80%AE"},
      {"a C1 control sequence introducer", "\u009B" "31m", "%C2%9B31m"},
      {"a lone C1 byte", "\x9B" "31m", "%9B31m"},
  };
  const auto nowhere = [](const std::string&) { return false; };
  const std::string link = "tts://session/";
  int checked = 0;
  for (const Control& control : controls) {
    for (std::size_t head = kShownArgumentCharacters - 8; head <= kShownArgumentCharacters + 2; ++head) {
      for (std::size_t tail = 0; tail <= 16; ++tail) {
        // `head` characters, the control, `tail` bytes more.
        const std::string after(tail, 'z');
        const struct {
          const char* kind;
          std::string arg;
        } args[] = {
            {"option", "--" + std::string(head - 2, 'o') + control.raw + after},
            {"link", link + std::string(head - link.size(), 's') + control.raw + after},
            {"link, the control decoded into its id", link + std::string(head, 's') + control.percentEncoded + after},
            {"short link, the control decoded into its id",
             link + std::string(head - link.size(), 's') + control.percentEncoded + after},
        };
        for (const auto& a : args) {
          const std::string where = std::string(a.kind) + " with " + control.name + " after " + std::to_string(head) +
                                    " characters and " + std::to_string(tail) + " bytes more (" +
                                    std::to_string(a.arg.size()) + " bytes)";
          handedOver.clear();
          const Mode got = parseMode({"murla", a.arg}, &recordingNotifier, nullptr, nowhere);
          const auto* exit = std::get_if<ExitNow>(&got);
          ASSERT_NE(exit, nullptr) << where;
          EXPECT_NE(exit->status, 0) << where;
          EXPECT_FALSE(exit->toStdout) << where;
          EXPECT_EQ(lineControlIn(exit->message), "") << where << ": " << exit->message;
          if (a.arg[0] == '-') {
            EXPECT_TRUE(exit->message.ends_with(" is given as ./NAME)")) << where << ": " << exit->message;
          }
          EXPECT_TRUE(handedOver.empty()) << where;
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, 5 * 11 * 17 * 4);
}

// The desktop entry's actions: handed to the running service, or kept for
// the service this launch becomes.
TEST(LaunchModeUsage, SettingsQuitAndSpeakSelectionReachTheRunningService) {
  handedOver.clear();
  EXPECT_TRUE(parseMode({"murla", "--settings"}, &recordingNotifier) == Mode(ExitNow{0, ""}));
  EXPECT_TRUE(parseMode({"murla", "--quit"}, &recordingNotifier) == Mode(ExitNow{0, ""}));
  EXPECT_TRUE(parseMode({"murla"}, &recordingNotifier) == Mode(ExitNow{0, ""}));
  EXPECT_TRUE(parseMode({"murla", "--speak-selection"}, &recordingNotifier) == Mode(ExitNow{0, ""}));
  EXPECT_EQ(handedOver, (std::vector<std::string>{"settings ", "quit ", "search ", "speak "}));

  auto nobody = [](const std::string&, const std::string&, const std::string&, Deadline) { return HandOff{}; };
  const Mode settings = parseMode({"murla", "--settings"}, nobody);
  const auto* service = std::get_if<ServiceMode>(&settings);
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(service->openSettings);
  EXPECT_TRUE(parseMode({"murla", "--quit"}, nobody) == Mode(ExitNow{0, "murla: no service is running"}));
  EXPECT_TRUE(parseMode({"murla", "--speak-selection"}, nobody) ==
              Mode(ExitNow{1, "murla: no service is running; start murla first"}));
  EXPECT_FALSE(std::get<ServiceMode>(parseMode({"murla"}, nobody)).openSettings);
}

// A service that holds its socket and does not answer (stopped, hung): every
// launch that would hand something over ends with status 1, naming the
// service and what was not done, and none becomes a second service.
HandOff unansweredPid;
HandOff silentService(const std::string&, const std::string& cmd, const std::string& url, Deadline) {
  handedOver.push_back(cmd + " " + url);
  return unansweredPid;
}

TEST(LaunchModeUsage, AServiceThatDoesNotAnswerEndsTheLaunchNamingWhatWasNotDone) {
  const std::string socket = quotedArgument(defaultServiceSocketPath());
  const std::string link = "tts://session/s1";
  const auto withPid = [&](const std::string& rest) {
    return "murla: the running service (pid 4242) did not answer on " + socket + " within 10 s; " + rest;
  };
  struct Case {
    std::vector<std::string> argv;
    std::string message;
    std::string handed;
  };
  const Case cases[] = {
      {{"murla"}, withPid("not opened: the search window"), "search "},
      {{"murla", "--settings"}, withPid("not opened: the settings window"), "settings "},
      {{"murla", link}, withPid("not opened: '" + link + "'"), "open " + link},
      {{"murla", "--quit"}, withPid("it has not quit"), "quit "},
      {{"murla", "--speak-selection"}, withPid("the selection was not read"), "speak "},
  };
  unansweredPid = {Outcome::unanswered, 4242};
  for (const auto& c : cases) {
    handedOver.clear();
    const Mode got = parseMode(c.argv, &silentService);
    EXPECT_TRUE(got == Mode(ExitNow{1, c.message})) << joined(c.argv) << ": "
                                                    << (std::holds_alternative<ExitNow>(got) ? std::get<ExitNow>(got).message
                                                                                             : "not an exit");
    EXPECT_EQ(handedOver, std::vector<std::string>{c.handed}) << joined(c.argv);
  }
  // Without a pid, and with another bound, the line says so.
  unansweredPid = {Outcome::unanswered, std::nullopt};
  EXPECT_TRUE(parseMode({"murla", "--quit"}, &silentService, nullptr, {}, std::chrono::milliseconds(1500)) ==
              Mode(ExitNow{1, "murla: the running service did not answer on " + socket +
                                  " within 1500 ms; it has not quit"}));
}

TEST(LaunchModeUsage, AVolumeOutOfRangeIsClampedWithANote) {
  struct Case {
    const char* value;
    float volume;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"500", 1.0f, {"murla: --volume 500 is above 100; playing at 100"}},
      {"-5", 0.0f, {"murla: --volume -5 is below 0; playing at 0"}},
      {"100", 1.0f, {}},
      {"0", 0.0f, {}},
      {"50", 0.5f, {}},
      {"abc", 1.0f, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> notes;
    const Mode got = parseMode({"murla", "a.wav", "--volume", c.value}, &recordingNotifier, &notes);
    const auto* player = std::get_if<PlayerArgs>(&got);
    ASSERT_NE(player, nullptr) << c.value;
    EXPECT_FLOAT_EQ(player->volume, c.volume) << c.value;
    EXPECT_EQ(notes, c.notes) << c.value;
  }
}

}  // namespace
}  // namespace murla::app

// The whole table of command lines and what each one starts.
namespace murla {
namespace {

std::vector<std::pair<std::string, std::string>> notified;
bool serviceRuns = false;
HandOff fakeNotifier(const std::string&, const std::string& cmd, const std::string& url, app::Deadline) {
  notified.emplace_back(cmd, url);
  return {serviceRuns ? HandOff::Outcome::taken : HandOff::Outcome::noService, std::nullopt};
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
      {{"murla"}, false, ServiceMode{def, {}, false, true}},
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

namespace murla::app {
namespace {

// The launch that finds the instance lock taken: what it hands the holder,
// in which order, and what it says when the holder never answers or the
// lock cannot be had at all.
TEST(LaunchModeUsage, ALaunchThatLostTheInstanceLockHandsItsRequestsOverOrSaysWhy) {
  const std::string dir = test_support::scratchDir("lost-lock-");
  const std::string held = dir + "/held.lock";
  // Another open file holding the flock: to this process's own attempt the
  // lock is someone else's.
  const int holder = ::open(held.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  ::mkdir((dir + "/folder.lock").c_str(), 0755);
  const std::string link = "tts://session/s1";
  const std::string notAnswered =
      "murla: another Murla instance holds the instance lock but did not answer on '/s' within 1 s; not opened: ";
  struct Case {
    const char* name;
    ServiceMode service;
    std::string lock;
    std::vector<bool> answers;
    std::optional<ExitNow> want;
    std::vector<std::string> handed;
  };
  const Case cases[] = {
      {"answers at once", {"/s", {link}, true}, held, {true}, ExitNow{0, ""},
       {"/s open " + link, "/s settings "}},
      // Each request goes once: the link taken is not sent again while the
      // settings window waits for an answer.
      {"answers late", {"/s", {link}, true}, held, {false, true, false, true}, ExitNow{0, ""},
       {"/s open " + link, "/s open " + link, "/s settings ", "/s settings "}},
      {"bare launch", {"/s", {}, false, true}, held, {true}, ExitNow{0, ""}, {"/s search "}},
      {"never answers", {"/s", {link}, true}, held, {},
       ExitNow{1, notAnswered + "'" + link + "', the settings window"}, {}},
      {"a second service, nothing to hand", {"/s", {}}, held, {true},
       ExitNow{0, "tts: another Murla service is already running; exiting duplicate service."}, {}},
      {"lock not openable", {"/s", {link}}, dir + "/folder.lock", {true},
       ExitNow{1, "murla: cannot start the service: could not open " + dir + "/folder.lock: Is a directory; not opened: '" +
                      link + "'"},
       {}},
      {"lock free", {"/s", {link}}, dir + "/free.lock", {true}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    handedOver.clear();
    answers = c.answers;
    const auto got = takeLockOrHandOver(c.service, &startingService, std::chrono::seconds(1), c.lock);
    EXPECT_TRUE(got == c.want) << c.name << ": " << (got ? got->message : "took the lock");
    if (c.answers.empty()) {
      // Asked again and again until the bound, never answered.
      EXPECT_GT(handedOver.size(), 1u) << c.name;
      for (const auto& h : handedOver) EXPECT_EQ(h, "/s open " + link) << c.name;
    } else {
      EXPECT_EQ(handedOver, c.handed) << c.name;
    }
  }
  ::close(holder);
}

}  // namespace
}  // namespace murla::app
