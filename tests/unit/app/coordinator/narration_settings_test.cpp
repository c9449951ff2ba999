// The settings a session's narration follows, as the program makes its
// narration (makeNarrationFactory) for a coordinator: what the speech engine
// is handed and what the player plays for volumes and voices another program
// wrote, a mute or a voice chosen while another program holds the state
// lock, which act at the next reply, and replies whose text holds control
// characters or whose line is not UTF-8 text.
#include "app/composition/composition_root.h"
#include "app/coordinator/app_coordinator.h"
#include "app/coordinator/playback_control.h"
#include "app/coordinator/state_file.h"
#include "core/json.h"
#include "core/service_state.h"
#include "core/text.h"
#include "platform/dispatch.h"
#include "playback/audio_queue.h"
#include "speech/dormant/kokoro_engine.h"
#include "tests/unit/app/coordinator/coordinator_harness.h"
#include "tests/unit/ready_engine.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace murla::app {
namespace {

using namespace coordinator_harness;

// The one-shot engine narration falls back to (there is no worker here):
// notes what it is asked for and writes a short silent WAV.
class HeardEngine final : public test_support::ReadyKokoroEngine {
 public:
  struct Asked {
    std::string text, voice;
    int volume = 0;
  };
  void synthesize(const std::string& text, const speech::SpeechConfig& config, const speech::SynthesisSink& sink,
                  speech::Chunking, const speech::ChunkCallback& onChunk) override {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back({text, config.voice.id, config.volume});
    }
    const std::string path = sink.filePath.value_or("");
    writeFile(path, *speech::KokoroEngine::wavHeader(4800, 24000) + std::string(4800, '\0'));
    onChunk({path, text, 0});
  }
  std::vector<Asked> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Asked> asked_;
};

// A coordinator whose sessions are narrated as the program narrates them,
// into `engine`; `told` gets where each session's narration stands whenever
// that moves (a message the pump is done with moves it past).
struct Narrated {
  std::shared_ptr<HeardEngine> engine = std::make_shared<HeardEngine>();
  std::shared_ptr<std::vector<transcripts::ResumePoint>> told =
      std::make_shared<std::vector<transcripts::ResumePoint>>();
  std::shared_ptr<AppCoordinator> co;
  std::string transcript;
  const std::string id = "5e771a90-0000-0000-0000-000000000001";

  Narrated() {
    Harness h;
    h.configure = [this](CoordinatorParts& parts) {
      auto made = makeNarrationFactory(engine, nullptr, testQueues().tailReads);
      parts.narration = [made, told = told](NarrationArgs args) {
        args.progressPersist = [told, inner = args.progressPersist](const std::string& sid,
                                                                    const transcripts::ResumePoint& point) {
          told->push_back(point);
          if (inner) inner(sid, point);
        };
        return made(std::move(args));
      };
    };
    co = h.make();
    transcript = claudeTranscript("/work/settings", id);
    writeFile(transcript, R"({"type":"user","uuid":"u-0","message":{"role":"user","content":"Fix it."}})" "\n");
  }
  ~Narrated() {
    co->detachSessionLocal(id);
    co->_testFlushStateWrites();
  }

  bool attach() {
    co->attachSessionLocal(id, "/work/settings", "", "claude-code", "", "");
    // Placed: the narration has chosen where it reads from.
    return platform::runMainLoopFor(30, [&] { return !told->empty(); });
  }
  // Appends a reply, or a line as it stands.
  void append(const std::string& uuid, const std::string& text) { appendLine(test_support::claudeLine(uuid, text)); }
  void appendLine(const std::string& line) { std::ofstream(transcript, std::ios::binary | std::ios::app) << line; }
  // Appends a reply and waits until the narration is done with it: its
  // pump let it go, and its chunks (if any) left the player.
  bool reply(const std::string& uuid, const std::string& text) {
    append(uuid, text);
    return readToTheEnd();
  }
  // Waits until the narration is done with all the transcript holds now.
  bool readToTheEnd() {
    struct stat st {};
    ::stat(transcript.c_str(), &st);
    const auto end = static_cast<std::int64_t>(st.st_size);
    return platform::runMainLoopFor(60, [&] {
      if (told->empty()) return false;
      const auto& now = told->back();
      return now.from.isByte() && now.from.intValue() >= end && now.next.empty();
    });
  }
};

// The log's lines written after the first `from` bytes, parsed.
std::vector<Json> logLinesSince(std::size_t from) {
  std::vector<Json> lines;
  std::istringstream added(logText().substr(from));
  for (std::string line; std::getline(added, line);)
    if (auto o = json::parseObject(line)) lines.push_back(std::move(*o));
  return lines;
}

// Volumes and voices written by hand or by another program: each reply is
// spoken by a voice of the catalog (the default for one that is none), the
// player plays a volume held within 0-100 (a fraction rounded to the
// nearest percent first), and each bad value is said once in the log
// however many replies and ticks read it.
TEST(NarrationSettings, BadVolumesAndVoicesAreHeldOrDefaultedAndSaidOnce) {
  const char* const outOfRange = "state file volume out of range; held within it";
  const char* const noNumber = "state file volume is no number; reading the default";
  const char* const rounded = "state file volume is no whole number; rounded";
  const char* const noVoice = "voice setting names no voice of the catalog; speaking with the default";
  struct Case {
    const char* file;
    const char* voice;  // handed to the engine
    int volume;         // handed to the engine and played (percent)
    // The log's lines, each once: (message, what it names).
    std::vector<std::pair<std::string, std::string>> said;
  };
  const Case cases[] = {
      {R"({"volume": -5, "voice": "zz_nobody"})", "af_heart", 0, {{outOfRange, "-5"}, {noVoice, "zz_nobody"}}},
      {R"({"volume": 500, "voice": "../../etc/passwd"})", "af_heart", 100,
       {{outOfRange, "500"}, {noVoice, "../../etc/passwd"}}},
      {R"({"volume": "loud", "voice": "bf_emma"})", "bf_emma", 100, {{noNumber, R"("loud")"}}},
      {R"({"volume": 50.5, "voice": "am_adam"})", "am_adam", 51, {{rounded, "50.5"}}},
      {R"({"volume": 12.25, "voice": "am_adam"})", "am_adam", 12, {{rounded, "12.25"}}},
      {R"({"volume": 180.5, "voice": "bf_emma"})", "bf_emma", 100, {{outOfRange, "180.5"}}},
      {R"({"volume": 70, "voice": "bf_emma"})", "bf_emma", 70, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    writeFile(ServiceState::path(), c.file);
    const auto logBefore = logText().size();
    Narrated rig;
    for (int tick = 0; tick < 3; ++tick) rig.co->applyState();
    EXPECT_FLOAT_EQ(rig.co->queue()->volume(), static_cast<float>(c.volume) / 100.0f) << "what the player plays";
    ASSERT_TRUE(rig.attach());
    for (int i = 0; i < 2; ++i) {
      const std::string number = std::to_string(++n);
      rig.append("a-" + number, "Reply number " + number + " is spoken here.");
      ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return rig.engine->asked().size() > std::size_t(i); }));
      rig.co->applyState();
    }
    const auto asked = rig.engine->asked();
    ASSERT_EQ(asked.size(), 2u);
    for (const auto& a : asked) {
      EXPECT_EQ(a.voice, c.voice) << a.text;
      EXPECT_EQ(a.volume, c.volume) << a.text;
    }
    EXPECT_FLOAT_EQ(rig.co->queue()->volume(), static_cast<float>(c.volume) / 100.0f);
    std::vector<std::pair<std::string, std::string>> said;
    for (const auto& line : logLinesSince(logBefore)) {
      const std::string msg = line.value("msg", "");
      const Json input = line.value("input", Json::object());
      if (msg.starts_with("state file volume")) said.emplace_back(msg, input.value("volume", ""));
      if (msg.starts_with("voice setting names no voice")) said.emplace_back(msg, input.value("voice", ""));
    }
    std::sort(said.begin(), said.end());
    auto expected = c.said;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(said, expected) << "each bad value said once, however often it is read";
  }
}

// Another program holds the state lock: a mute from the tray silences the
// next reply, and a voice chosen in the settings speaks the one after it
// (unmuted), before anything reaches the file.
TEST(NarrationSettings, AMuteAndAVoiceChosenActAtOnceWhileAnotherProgramHoldsTheLock) {
  writeFile(ServiceState::path(), R"({"muted": false, "voice": "af_heart", "peer": "kept"})");
  Narrated rig;
  rig.co->applyState();
  ASSERT_TRUE(rig.attach());
  ASSERT_TRUE(rig.reply("before", "The reply before the lock is spoken."));
  rig.co->_testFlushStateWrites();
  const std::string fileBefore = readFile(ServiceState::path());
  {
    PeerHoldsTheLock peer;
    rig.co->playback().toggleMute();
    ASSERT_TRUE(rig.co->queue()->muted());
    ASSERT_TRUE(rig.reply("muted", "This reply comes while muted."));
    rig.co->applyState();
    rig.co->playback().toggleMute();
    // As the voices pane sets it (through the port the windows are handed).
    ports::StateModel& model = rig.co->stateFile();
    model.set(StateChange().voice("bm_george"));
    rig.co->applyState();
    ASSERT_TRUE(rig.reply("after", "This reply comes after the voice was chosen."));
    EXPECT_EQ(readFile(ServiceState::path()), fileBefore) << "written under a lock another program holds";
    std::vector<std::string> spoken;  // "text / voice", in order
    for (const auto& a : rig.engine->asked()) spoken.push_back(a.text + " / " + a.voice);
    EXPECT_EQ(spoken, (std::vector<std::string>{"The reply before the lock is spoken. / af_heart",
                                                "This reply comes after the voice was chosen. / bm_george"}))
        << "the muted reply is not spoken; the next is spoken with the voice chosen";
  }
  rig.co->_testFlushStateWrites();
  const Json file = stateObject();
  EXPECT_EQ(json::getBool(file, "muted"), false);
  EXPECT_EQ(json::getString(file, "voice"), "bm_george");
  EXPECT_EQ(json::getString(file, "peer"), "kept");
}

// Replies as another program may write them. Control characters in a
// reply's text never reach the voice: its other line breaks part its chunks
// as line feeds do, a tab is a space, an escape sequence goes whole, the rest
// goes. A reply whose line holds bytes that are not UTF-8 is spoken with
// them replaced, and said in the log, once, also when the transcript is
// rewritten and the line read again; the replies after it are spoken.
TEST(NarrationSettings, NoControlCharacterReachesTheVoiceAndAReplyThatIsNoTextIsSpokenOnce) {
  const char* const skipped = "reply line is not UTF-8 text; spoken with its bad bytes replaced";
  Narrated rig;
  rig.co->applyState();
  ASSERT_TRUE(rig.attach());
  const auto logBefore = logText().size();
  const auto said = [&] {
    std::vector<Json> lines;
    for (auto& line : logLinesSince(logBefore))
      if (line.value("msg", "") == skipped) lines.push_back(std::move(line));
    return lines;
  };
  ASSERT_TRUE(rig.reply("a-controls", "Ring\a the bell,\r\nthen\ttab\x1b[0m on\v and\u0085carry\f on. Done\x7f.\u009b"));
  std::string raw = test_support::claudeLine("a-raw", "Caf@@ is lost.");
  raw.replace(raw.find("@@"), 2, "\xff\xfe");
  rig.appendLine(raw);
  ASSERT_TRUE(rig.readToTheEnd());
  EXPECT_EQ(said().size(), 1u) << "the repaired reply is said";
  const std::string kept = readFile(rig.transcript);
  ASSERT_TRUE(rig.reply("a-long", "A longer reply, which the agent takes back before its next one, is spoken."));

  // The agent takes its last reply back and writes its transcript anew
  // through a temporary file, with another reply: with nothing spoken there
  // to go on from, it is read from its start, the lines before it again.
  const std::string whole = kept + test_support::claudeLine("a-after", "The reply after it is spoken.");
  writeFile(rig.transcript + ".tmp", whole);
  ASSERT_EQ(::rename((rig.transcript + ".tmp").c_str(), rig.transcript.c_str()), 0);
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] {
    const auto asked = rig.engine->asked();
    return !asked.empty() && asked.back().text == "The reply after it is spoken.";
  }));
  for (int tick = 0; tick < 3; ++tick) rig.co->applyState();

  std::vector<std::string> spoken;
  for (const auto& a : rig.engine->asked()) spoken.push_back(a.text);
  EXPECT_EQ(spoken, (std::vector<std::string>{"Ring the bell,", "then tab on", "and", "carry", "on. Done.",
                                              "Caf\uFFFD\uFFFD is lost.",
                                              "A longer reply, which the agent takes back before its next one, is spoken.",
                                              "The reply after it is spoken."}));
  for (const auto& text : spoken) {
    EXPECT_FALSE(text::hasAsciiControl(text)) << text;
    EXPECT_EQ(text, text::withoutControlCharacters(text)) << "a C1 control is left in " << text;
  }
  const auto lines = said();
  ASSERT_EQ(lines.size(), 1u) << "said and spoken once, however often the line is read";
  const Json input = lines[0].value("input", Json::object());
  EXPECT_EQ(input.value("messageId", ""), "a-raw");
  EXPECT_EQ(input.value("transcript", ""), rig.transcript);
  EXPECT_EQ(input.value("source", ""), "claude-code");
}

}  // namespace
}  // namespace murla::app
