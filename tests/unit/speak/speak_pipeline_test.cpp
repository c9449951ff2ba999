// The speak pipeline with its outside parts replaced: the state writes of
// each kind of request in order, the cleaned text handed to playback, the
// messages of every failure, text recognition against the usable rule, the
// describe child's answers, and temporary images removed on every path.
#include "speak/speak_pipeline.h"

#include "app/coordinator/state_file.h"
#include "app/command_line.h"
#include "core/json.h"
#include "core/script_resolver.h"
#include "speak/speak_text.h"
#include "tests/unit/memory_state_store.h"
#include "tests/unit/store_state_model.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

namespace murla::speak {
namespace {

namespace fs = std::filesystem;
namespace msg = speak_messages;

// Answers inside play(), on the calling thread. The failure is copied under the lock and `done` is
// called after the lock is released, so a callback that leads to another play() cannot deadlock.
// The text is recorded even when the playback is set to fail.
struct FakePlayback : ports::SpeakPlaybackSink {
  std::mutex lock;
  std::vector<std::string> played;
  std::optional<std::string> failure;
  void play(const std::string& text, std::function<void(std::optional<std::string>)> done) override {
    std::optional<std::string> f;
    {
      std::lock_guard g(lock);
      played.push_back(text);
      f = failure;
    }
    done(f);
  }
};

// python3 and espeak-ng installed, no uv: the speech script alone failed.
const msg::SpeechTools kToolsPresent{true, true, false};

// One state write as seen afterwards: "+" for synthesizing true, or the
// error written with synthesizing false.
struct Harness {
  std::shared_ptr<FakePlayback> playback = std::make_shared<FakePlayback>();
  // Guards `writes` and `describeCalls`, which are filled by callbacks that may run off the test's
  // thread. The tests read both without the lock, which is sound only after settle().
  std::mutex lock;
  std::vector<std::string> writes;
  std::vector<std::vector<std::string>> describeCalls;
  platform::TextRecognition recognition;
  platform::CapturedRun describeRun;
  bool kokoroFound = true, ttsJsFound = true, nodeFound = true;
  msg::SpeechTools tools = kToolsPresent;
  SpeakInput selection;
  // Declared last so that it is destroyed first: its callbacks point at the members above, which
  // must outlive it.
  std::unique_ptr<SpeakPipeline> pipeline;

  // The callbacks capture `this` and read the members when called, so a test can change an answer
  // after construction and before the request. It also means a Harness must stay where it was
  // built; the mutex already rules out copying and moving it.
  Harness() {
    SpeakPipeline::Parts p;
    p.playback = playback;
    p.resolveSelection = [this] { return selection; };
    p.recognize = [this](const std::string&) { return recognition; };
    // A script that is not found is reported by an exception, while a missing node, below, is an
    // empty optional. The pipeline has to turn both into messages.
    p.kokoroScript = [this]() -> std::string {
      if (!kokoroFound) throw ScriptResolverError("tts_kokoro.py", {"/nowhere"});
      return "/k/tts_kokoro.py";
    };
    p.ttsJsScript = [this]() -> std::string {
      if (!ttsJsFound) throw ScriptResolverError("tts.js", {"/nowhere"});
      return "/k/tts.js";
    };
    p.nodeBinary = [this]() -> std::optional<std::string> {
      if (!nodeFound) return std::nullopt;
      return "/usr/bin/node";
    };
    p.speechTools = [this] { return tools; };
    // Records the program and its arguments as one list, so a test can compare the whole command
    // line, then returns the prepared result without starting anything.
    p.run = [this](const std::string& program, const std::vector<std::string>& args) {
      std::lock_guard g(lock);
      std::vector<std::string> call{program};
      call.insert(call.end(), args.begin(), args.end());
      describeCalls.push_back(call);
      return describeRun;
    };
    auto state = std::make_shared<test_support::MemoryStateStore>();
    state->onWrite = [this](const Json& obj) {
      std::lock_guard g(lock);
      // A write that ends synthesizing without giving an error would be recorded as "?". The
      // successful runs below expect a lone "+", so they also show that the pipeline makes no
      // closing write of its own after playback succeeds.
      if (obj.value("synthesizing", false)) {
        writes.push_back("+");
      } else {
        writes.push_back(obj.value("lastSpeakError", std::string("?")));
      }
    };
    pipeline = std::make_unique<SpeakPipeline>(std::make_shared<test_support::StoreStateModel>(state), std::move(p));
  }
  // A failed ASSERT returns from this function only; the test that called it carries on with the
  // failure recorded.
  void settle() { ASSERT_TRUE(pipeline->waitIdle(30)); }
};

using Writes = std::vector<std::string>;

TEST(SpeakPipeline, TextIsAnnouncedCleanedAndPlayed) {
  Harness h;
  h.pipeline->speakText("Hello **world**");
  h.settle();
  EXPECT_EQ(h.writes, Writes{"+"});
  EXPECT_EQ(h.playback->played, Writes{"Hello world"});
}

// The announcement goes to the state file's one writer before the text is
// handed on, and the request never waits for the disk: the writer is held
// in the middle of its write until the request has ended.
TEST(SpeakPipeline, TheAnnouncementIsHandedOnFirstAndTheSpeechNeverWaitsForTheDisk) {
  std::promise<void> release;
  // Shared and captured by value, so every write can wait on it, not just the first. Once the
  // promise is set, later waits return at once.
  const std::shared_future<void> released = release.get_future().share();
  std::mutex lock;
  std::vector<std::string> events;
  auto store = std::make_shared<test_support::MemoryStateStore>();
  store->onWrite = [&, released](const Json&) { released.wait(); };
  // The state is read through the model while the store's write is held. What `seen` reports is
  // therefore what has been handed over, not what has reached the store.
  auto model = std::make_shared<app::StateFile>(store);
  struct Peek : ports::SpeakPlaybackSink {
    std::function<void(const std::string&)> seen;
    void play(const std::string& text, std::function<void(std::optional<std::string>)> done) override {
      seen(text);
      done(std::nullopt);
    }
  };
  auto peek = std::make_shared<Peek>();
  peek->seen = [&](const std::string& text) {
    std::lock_guard g(lock);
    events.push_back((model->state().synthesizing ? "announced, then " : "not announced, then ") + text);
  };
  // Only the parts a plain text request uses are filled in; recognition, the describe run and the
  // tool lookup stay unset.
  SpeakPipeline::Parts p;
  p.playback = peek;
  p.resolveSelection = [] { return SpeakInput::empty(); };
  p.kokoroScript = [] { return std::string("/k/tts_kokoro.py"); };
  SpeakPipeline pipeline(model, std::move(p));
  pipeline.speakText("words");
  // Kept in a variable instead of asserted here: leaving the test with the promise unset would
  // leave the writer waiting.
  const bool ended = pipeline.waitIdle(30);
  release.set_value();  // before any assertion can end the test
  EXPECT_TRUE(ended) << "the request waited for the held write";
  EXPECT_EQ(events, std::vector<std::string>{"announced, then words"});
  // The hold is over, so flush() can finish, and the store then has to contain the announcement
  // that was still on its way when the text was played.
  ASSERT_TRUE(model->flush());
  EXPECT_EQ(store->object().value("synthesizing", false), true);
}

TEST(SpeakPipeline, EachFailureWritesItsMessageAfterTheAnnouncement) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setUp;
    std::function<void(SpeakPipeline&)> act;
    Writes writes;
  };
  const std::string dir = test_support::freshFolder("speak-pipeline-files");
  // The markdown file holds a heading mark and nothing to say, so cleaning leaves it empty. The
  // log file needs its length given: 4 letters, 3 NULs and 10 more characters make 17, where a
  // plain literal would stop at the first NUL.
  test_support::writeFile(dir + "/notes.md", "# ");
  test_support::writeFile(dir + "/bad.txt", std::string("\xff\xfe", 2));
  test_support::writeFile(dir + "/report.docx", "x");
  test_support::writeFile(dir + "/core.log", std::string("dump\0\0\0 of memory", 17));
  // Two cases expect no "+": an empty input and a refused selection are known to have nothing to
  // speak before any work begins. In the others the fault shows only once the request is under
  // way, after the announcement, so the message comes second.
  const Case cases[] = {
      {"only code", nullptr, [](SpeakPipeline& p) { p.speakText("`x`"); }, {"+", msg::kNothingToSpeak}},
      {"empty input", nullptr, [](SpeakPipeline& p) { p.speak(SpeakInput::empty()); }, {msg::kNothingToSpeak}},
      {"docx", nullptr, [&](SpeakPipeline& p) { p.speakFile(dir + "/report.docx"); },
       {"+", "Can't read .docx files."}},
      {"no readable text", nullptr, [&](SpeakPipeline& p) { p.speakFile(dir + "/notes.md"); },
       {"+", "notes.md had no readable text."}},
      {"not utf-8", nullptr, [&](SpeakPipeline& p) { p.speakFile(dir + "/bad.txt"); },
       {"+", "Couldn't read bad.txt: the file is not UTF-8 text"}},
      {"missing file", nullptr, [&](SpeakPipeline& p) { p.speakFile(dir + "/gone.txt"); },
       {"+", "Couldn't read gone.txt: No such file or directory"}},
      {"no kokoro script", [](Harness& h) { h.kokoroFound = false; },
       [](SpeakPipeline& p) { p.speakText("hello"); }, {"+", msg::kKokoroMissing}},
      {"synthesis failed", [](Harness& h) { h.playback->failure = "exit status 1: no voice"; },
       [](SpeakPipeline& p) { p.speakText("hello"); }, {"+", msg::synthesisFailed(kToolsPresent)}},
      {"a failed start says so once",
       [](Harness& h) { h.playback->failure = "Kokoro spawn failed: the environment holds a NUL byte."; },
       [](SpeakPipeline& p) { p.speakText("hello"); },
       {"+", msg::synthesisFailed(kToolsPresent)}},
      {"binary text", nullptr, [](SpeakPipeline& p) { p.speakText(std::string("\x7f" "ELF\x02\x01\0\0words", 14)); },
       {"+", msg::kNotText}},
      {"binary file", nullptr, [&](SpeakPipeline& p) { p.speakFile(dir + "/core.log"); },
       {"+", "core.log had no readable text."}},
      {"text past the bound", nullptr,
       [](SpeakPipeline& p) { p.speakText(std::string(kMaxSpeakTextBytes + 1, 'a')); }, {"+", msg::kTextTooLarge}},
      {"a selection too large to read", nullptr,
       [](SpeakPipeline& p) { p.speak(SpeakInput::refused(SpeakInputResolver::kTooLarge)); },
       {SpeakInputResolver::kTooLarge}},
  };
  for (const Case& c : cases) {
    Harness h;
    // A case with nullptr leaves this function empty, and calling an empty std::function throws.
    if (c.setUp) c.setUp(h);
    c.act(*h.pipeline);
    h.settle();
    EXPECT_EQ(h.writes, c.writes) << c.name;
    // Only a synthesis that failed was ever handed text to speak.
    if (c.writes.back() != msg::synthesisFailed(kToolsPresent)) {
      EXPECT_TRUE(h.playback->played.empty()) << c.name << ": nothing is spoken in its place";
    }
  }
}

TEST(SpeakPipeline, EveryRouteSpeaksTheSameCleanedAndBoundedText) {
  const std::string dir = test_support::freshFolder("speak-pipeline-bounds");
  const std::string closing = "\n\nOnly the first 20,000 characters were read.";
  const std::string words = "one two three four five six seven eight nine ten ";
  // Repeats of 49 characters until the size reaches 100000, so it ends at 100009. That is about
  // five times what the closing sentence says is read, yet the text still has to be shortened and
  // not refused as too large.
  std::string longText;
  while (longText.size() < 100000) longText += words;
  test_support::writeFile(dir + "/long.md", longText);
  Harness h;
  // Terminal colour codes, markdown stars and a bell character all have to go, leaving the two
  // words and the space between them.
  h.pipeline->speakText("\x1b[1mBold\x1b[0m **words**\x07");
  h.pipeline->speakText(longText);
  h.pipeline->speakFile(dir + "/long.md");
  h.selection = SpeakInput::text(longText);
  h.pipeline->speakSelection();
  // One wait covers the four requests, and the indexes below rely on their being played in the
  // order they were made.
  h.settle();
  ASSERT_EQ(h.playback->played.size(), 4u);
  EXPECT_EQ(h.playback->played[0], "Bold words");
  for (std::size_t i = 1; i < 4; ++i) {
    const std::string& spoken = h.playback->played[i];
    ASSERT_GT(spoken.size(), closing.size()) << i;
    EXPECT_EQ(spoken.substr(spoken.size() - closing.size()), closing) << i;
    EXPECT_EQ(spoken.substr(0, 20), "one two three four f") << i;
    // The text is plain ASCII, so bytes and characters agree and size() can be held against a
    // limit in characters. The limit covers the text before the closing sentence, which comes on
    // top of it.
    EXPECT_LE(spoken.size(), kMaxSpokenCharacters + closing.size()) << i;
    // The character just before the closing sentence may not be a space, so the cut has to drop
    // any blank it leaves at the end.
    EXPECT_NE(spoken[spoken.size() - closing.size() - 1], ' ') << i;
  }
  EXPECT_EQ(h.writes, (Writes{"+", "+", "+", "+"}));
}

TEST(SpeakPipeline, TheSelectionIsResolvedOffTheCallerAndSpokenByKind) {
  const std::string dir = test_support::freshFolder("speak-pipeline-selection");
  test_support::writeFile(dir + "/a.txt", "From *file*");
  Harness h;
  h.selection = SpeakInput::text("Selected `code` text");
  h.pipeline->speakSelection();
  h.settle();
  // The selection is replaced only once the pipeline is idle, because resolveSelection reads it
  // while a request runs.
  h.selection = SpeakInput::file(dir + "/a.txt");
  h.pipeline->speakSelection();
  h.settle();
  // Inline code is dropped whole and the spaces on both sides of it stay, which is why two stand
  // between "Selected" and "text".
  EXPECT_EQ(h.playback->played, (Writes{"Selected  text", "From file"}));
  h.selection = SpeakInput::empty();
  h.pipeline->speakSelection();
  h.settle();
  EXPECT_EQ(h.writes, (Writes{"+", "+", msg::kNothingToSpeak}));
}

struct ImageCase : ::testing::Test {
  std::string dir = test_support::freshFolder("speak-pipeline-image");
  std::string image = dir + "/tts-clip-TEST.png";
  void SetUp() override { test_support::writeFile(image, "png bytes"); }
};

TEST_F(ImageCase, UsableRecognisedTextIsSpokenAndTheImageRemoved) {
  Harness h;
  // The lines are joined with a newline and cleaned like any other text. With usable text no
  // describe call is made, yet the image still has to be removed.
  h.recognition.lines = {{"Quarterly **results**", 0.9}, {"are in", 0.6}};
  h.pipeline->speakImage(image);
  h.settle();
  EXPECT_EQ(h.playback->played, Writes{"Quarterly results\nare in"});
  EXPECT_TRUE(h.describeCalls.empty());
  EXPECT_FALSE(fs::exists(image));
}

TEST_F(ImageCase, UnusableTextGoesToTheDescriptionWhoseAnswerIsJudged) {
  struct Case {
    const char* name;
    platform::CapturedRun run;
    Writes writes;
    Writes played;
  };
  // Leaves the signal, timeout and launch error fields at their defaults, so the result reads as a
  // child that ran and exited by itself.
  auto run = [](int status, std::string out, std::string err) {
    platform::CapturedRun r;
    r.status = status;
    r.output = std::move(out);
    r.errors = std::move(err);
    return r;
  };
  platform::CapturedRun notStarted;
  notStarted.launchError = "Permission denied";
  // The child's error output is empty, which would otherwise be reported as "unknown". The
  // expected message shows that the timeout is looked at first.
  platform::CapturedRun timedOut = run(15, "", "");
  timedOut.signalled = timedOut.timedOut = true;
  // The second "+" comes when the work passes from recognition to description. An answer is spoken
  // from five words up: "A cat on a mat." passes once trimmed, while "A cat on mat" has four and
  // fails despite exit status 0. The reason given is the child's trimmed error output, or
  // "unknown" when that is empty.
  const Case cases[] = {
      {"five words", run(0, "  A cat on a mat.\n", ""), {"+", "+"}, {"A cat on a mat."}},
      {"four words", run(0, "A cat on mat", ""), {"+", "+", "Couldn't describe image: unknown"}, {}},
      {"four words with a reason", run(0, "A cat on mat", " short \n"), {"+", "+", "Couldn't describe image: short"}, {}},
      {"rate limited", run(1, "", "rate limited\n"), {"+", "+", "Couldn't describe image: rate limited"}, {}},
      {"offline", run(1, "", "Couldn't reach the image description service (ENOTFOUND)"),
       {"+", "+", "Couldn't describe image: Couldn't reach the image description service (ENOTFOUND)"}, {}},
      {"not started", notStarted, {"+", "+", "Describe spawn failed: Permission denied"}, {}},
      {"timed out", timedOut, {"+", "+", "Couldn't describe image: it took longer than a minute"}, {}},
  };
  for (const Case& c : cases) {
    // The image has to be written again for each case, since the run before it removed the file.
    test_support::writeFile(image, "png bytes");
    Harness h;
    // Two words are too few to count as usable however sure the recognition is, so the request
    // goes on to the description.
    h.recognition.lines = {{"two words", 0.99}};
    h.describeRun = c.run;
    h.pipeline->speakImage(image);
    h.settle();
    EXPECT_EQ(h.writes, c.writes) << c.name;
    EXPECT_EQ(h.playback->played, c.played) << c.name;
    // Asserted, not merely expected, because the next line indexes the first call.
    ASSERT_EQ(h.describeCalls.size(), 1u) << c.name;
    EXPECT_EQ(h.describeCalls[0], (Writes{"/usr/bin/node", "/k/tts.js", "--describe-image", image})) << c.name;
    EXPECT_FALSE(fs::exists(image)) << c.name;
  }
}

TEST_F(ImageCase, MissingHelpersAndAnUnloadableImageAreReportedAndTheImageRemoved) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setUp;
    Writes writes;
    std::size_t describes;
  };
  // A missing script or node is noticed after the second "+", so the hand-over is announced before
  // the helpers are looked up. Missing recognition data ends the request after one "+" with no
  // describe call, whereas an image the recogniser cannot load still gets its one attempt at a
  // description.
  const Case cases[] = {
      {"no tts.js", [](Harness& h) { h.ttsJsFound = false; }, {"+", "+", msg::kTtsJsMissing}, 0},
      {"no node", [](Harness& h) { h.nodeFound = false; }, {"+", "+", msg::kNodeMissing}, 0},
      {"no English data",
       [](Harness& h) { h.recognition.outcome = platform::TextRecognition::Outcome::engineMissing; },
       {"+", msg::kRecognitionMissing}, 0},
      {"unloadable image",
       [](Harness& h) {
         h.recognition.outcome = platform::TextRecognition::Outcome::unloadable;
         h.describeRun.status = 1;
       },
       {"+", "+", "Couldn't describe image: unknown"}, 1},
  };
  for (const Case& c : cases) {
    test_support::writeFile(image, "png bytes");
    Harness h;
    c.setUp(h);
    h.pipeline->speakImage(image);
    h.settle();
    EXPECT_EQ(h.writes, c.writes) << c.name;
    EXPECT_EQ(h.describeCalls.size(), c.describes) << c.name;
    EXPECT_FALSE(fs::exists(image)) << c.name;
  }
}

// ---------------------------------------------------------------- the texts

// The commands a text names between backquotes, in order.
std::vector<std::string> quotedCommands(const std::string& text) {
  std::vector<std::string> out;
  // Each turn takes one pair and continues after its closing mark, so the text between two
  // commands is not taken for a command itself. A mark without a partner ends the search: "run `a
  // b` then `c" gives only "a b".
  for (std::size_t open = text.find('`'); open != std::string::npos;) {
    const std::size_t close = text.find('`', open + 1);
    if (close == std::string::npos) break;
    out.push_back(text.substr(open + 1, close - open - 1));
    open = text.find('`', close + 1);
  }
  return out;
}

std::vector<std::string> commandWords(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  // The added space flushes the last word. Runs of spaces make no empty words, because a space is
  // acted on only when letters have been gathered.
  for (char c : command + " ") {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// Why a command, typed as written in the source folder, would not work
// here; empty when it does. Only the commands checked here count as ones
// that work: any other names something unknown.
std::string whyNotHere(const std::string& command) {
  // Nothing is run: the command is checked against files in the working folder and the program's
  // own option table. A leading sudo is dropped first, so a command gets the same answer with or
  // without it.
  std::vector<std::string> words = commandWords(command);
  if (!words.empty() && words[0] == "sudo") words.erase(words.begin());
  if (words.empty()) return "names nothing";
  if (words[0] == "./run.sh") {
    // The tests run in the source folder, where run.sh reinstalls Murla with
    // the companion scripts (the install takes companion/ whole).
    if (words.size() != 1) return "run.sh takes no arguments";
    if (::access("run.sh", X_OK) != 0) return "no executable run.sh in the source folder";
    if (test_support::readFile("run.sh").find("install-user.sh") == std::string::npos) return "run.sh installs nothing";
    if (test_support::readFile("CMakeLists.txt").find("install(DIRECTORY companion/") == std::string::npos)
      return "the install leaves the companion scripts out";
    return "";
  }
  if (words[0] == "apt" || words[0] == "apt-get") {
    // Packages the program itself depends on, each named by install-deps.sh.
    if (words.size() < 3 || words[1] != "install") return "not an install of packages";
    const std::string deps = test_support::readFile("scripts/install-deps.sh");
    for (std::size_t i = 2; i < words.size(); ++i) {
      // The name has to stand alone, with a space before it and a space or line end after it.
      // "node" is therefore not found inside " nodejs ".
      if (deps.find(" " + words[i] + " ") == std::string::npos && deps.find(" " + words[i] + "\n") == std::string::npos)
        return "install-deps.sh names no package " + words[i];
    }
    return "";
  }
  if (words[0] == "murla") {
    for (std::size_t i = 1; i < words.size(); ++i) {
      // Only words that begin with a dash are looked up as options. A command of exactly two words
      // must also have its second word in the usage text, so an option that is accepted but not
      // listed in the help is refused.
      if (words[i].starts_with("-") && !app::isKnownOption(words[i])) return "murla has no option " + words[i];
    }
    if (words.size() == 2 && app::usageText().find(words[1]) == std::string::npos)
      return "murla --help does not list " + words[1];
    return "";
  }
  return "names no command known to work here";
}

// The causes a failed synthesis is told apart by, and the step each names.
struct SynthesisCause {
  const char* name;
  // The flags are python3, espeak-ng and uv, in that order. In this table uv matters only when the
  // other two are present: then it decides between advice about the network and a reinstall.
  msg::SpeechTools tools;
  const char* step;  // the quoted command that mends it
};
const SynthesisCause kSynthesisCauses[] = {
    {"neither python3 nor espeak-ng", {false, false, false}, "sudo apt install python3 espeak-ng"},
    {"no espeak-ng, with uv", {true, false, true}, "sudo apt install espeak-ng"},
    {"no python3", {false, true, false}, "sudo apt install python3"},
    {"both present, uv failed", {true, true, true}, nullptr},  // no command: the network
    {"both present, the script failed", {true, true, false}, "./run.sh"},
};

TEST(SpeakMessages, EveryCommandNamedWorksHere) {
  std::vector<std::string> texts = {msg::kNothingToSpeak, msg::kKokoroMissing,       msg::kTtsJsMissing,
                                    msg::kNodeMissing,    msg::kRecognitionMissing, msg::kTextTooLarge,
                                    msg::kNotText};
  // The synthesis advice is built from the tools found, so its text is produced once for every
  // cause and goes through the same check as the fixed messages.
  for (const SynthesisCause& c : kSynthesisCauses) texts.push_back(msg::synthesisFailed(c.tools));
  for (const auto& text : texts) {
    for (const auto& command : quotedCommands(text)) EXPECT_EQ(whyNotHere(command), "") << command << " in: " << text;
  }
  // Each failure that the user can mend names the step that mends it.
  const auto names = [](const char* text, const std::string& command) {
    // The quoted command has to match as a whole. Advice to install python3 and espeak-ng together
    // does not pass for advice to install python3 alone.
    const auto commands = quotedCommands(text);
    return std::find(commands.begin(), commands.end(), command) != commands.end();
  };
  EXPECT_TRUE(names(msg::kKokoroMissing, "./run.sh")) << msg::kKokoroMissing;
  EXPECT_TRUE(names(msg::kTtsJsMissing, "./run.sh")) << msg::kTtsJsMissing;
  EXPECT_TRUE(names(msg::kNodeMissing, "sudo apt install nodejs")) << msg::kNodeMissing;
  EXPECT_TRUE(names(msg::kNodeMissing, "murla --speak-selection")) << msg::kNodeMissing;
  // A failed synthesis opens with the step for the cause found; the
  // engine's own line (a shell's words, an engine's name) is the log's.
  for (const SynthesisCause& c : kSynthesisCauses) {
    const std::string text = msg::synthesisFailed(c.tools);
    SCOPED_TRACE(std::string(c.name) + ": " + text);
    const std::vector<std::string> commands = quotedCommands(text);
    if (c.step) {
      EXPECT_TRUE(names(text.c_str(), c.step));
    } else {
      EXPECT_NE(text.find("network"), std::string::npos);
    }
    // Nothing to install when nothing is missing, and only what is.
    for (const std::string& command : commands) {
      // For a cause whose step is null or "./run.sh", any install command at all fails here.
      // Otherwise it has to be exactly the step, so a tool that is already present may not be
      // named beside the missing one.
      if (command.find("apt install") != std::string::npos) {
        EXPECT_EQ(command, c.step ? c.step : "");
      }
    }
    EXPECT_TRUE(names(text.c_str(), "murla --speak-selection"));
    EXPECT_TRUE(text.starts_with("The speech needs") || text.starts_with("python3 and espeak-ng are installed"));
    EXPECT_EQ(text.find("spawn failed"), std::string::npos);
  }
}

// The cause is what a lookup of the tools finds on the speech script's
// PATH, the way the script's run finds them: executable files in absolute
// entries, espeak standing in for espeak-ng, and Murla's own runner never
// taken for a real uv. The pipeline writes the advice for what it found.
TEST(SpeakMessages, TheAdviceFollowsTheToolsFoundOnThePath) {
  const std::string dir = test_support::freshFolder("speak-tools");
  // Makes the parent folders as needed and sets the mode outright. What the file contains does not
  // matter, as the tools are only looked for here and not run.
  auto tool = [&](const std::string& path, bool executable = true) {
    fs::create_directories(fs::path(path).parent_path());
    test_support::writeFile(path, "#!/bin/sh\n");
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  };
  const std::string bundled = dir + "/share/murla/bin/uv";
  tool(bundled);
  tool(dir + "/both/python3");
  tool(dir + "/both/espeak-ng");
  tool(dir + "/old-espeak/python3");
  tool(dir + "/old-espeak/espeak");
  tool(dir + "/not-executable/python3", false);
  tool(dir + "/not-executable/espeak-ng", false);
  // A folder named python3. Folders normally carry the execute bit too, so a lookup that tested
  // only that bit would take it for the program.
  fs::create_directories(dir + "/folders/python3");
  tool(dir + "/real-uv/uv");
  fs::create_directories(dir + "/runner");
  // The link's own path differs from `bundled`, so comparing the two as written would count it as
  // a real uv. It has to be followed to its target first.
  fs::create_symlink(bundled, dir + "/runner/uv");
  tool(dir + "/python-only/python3");
  struct Case {
    const char* name;
    std::string path;
    msg::SpeechTools found;
  };
  // "empty" and "/nonexistent" are not created, so entries that do not exist have to be passed
  // over and the search has to go on to the next. The last case finds its two tools in different
  // entries, which shows that one folder need not hold them all.
  const Case cases[] = {
      {"nothing", dir + "/empty:" + dir + "/folders", {false, false, false}},
      {"both", "/nonexistent:" + dir + "/both", {true, true, false}},
      {"espeak for espeak-ng", dir + "/old-espeak", {true, true, false}},
      {"files that cannot be run", dir + "/not-executable", {false, false, false}},
      // It names the working folder's contents, whatever that is for the run.
      {"a relative entry", fs::relative(dir + "/both").string(), {false, false, false}},
      {"a real uv", dir + "/both:" + dir + "/real-uv", {true, true, true}},
      {"Murla's runner", dir + "/runner:" + dir + "/both", {true, true, false}},
      {"python3 and uv", dir + "/python-only:" + dir + "/real-uv", {true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const msg::SpeechTools found = msg::SpeechTools::find(c.path, bundled);
    EXPECT_EQ(found.python3, c.found.python3);
    EXPECT_EQ(found.espeak, c.found.espeak);
    EXPECT_EQ(found.uv, c.found.uv);
  }

  // What uv says when it cannot reach the package index, as the one-shot
  // engine reports it.
  const std::string offline =
      "exit 2: Caused by: dns error: failed to lookup address information: Temporary failure in name resolution";
  std::vector<std::string> shown;
  // Both runs get the same failure text and differ only in the tools found. Any difference between
  // the two messages therefore comes from the lookup and not from what the engine said.
  for (const std::string& path : {dir + "/empty", dir + "/both:" + dir + "/real-uv"}) {
    Harness h;
    h.tools = msg::SpeechTools::find(path, bundled);
    h.playback->failure = offline;
    h.pipeline->speakText("hello");
    h.settle();
    // Stops the test if the error was not written, because the next line reads the second entry.
    ASSERT_EQ(h.writes.size(), 2u);
    shown.push_back(h.writes[1]);
  }
  EXPECT_NE(shown[0].find("`sudo apt install python3 espeak-ng`"), std::string::npos) << shown[0];
  EXPECT_EQ(shown[1].find("apt install"), std::string::npos) << shown[1];
  EXPECT_NE(shown[1].find("uv could not fetch"), std::string::npos) << shown[1];
  EXPECT_NE(shown[1].find("network"), std::string::npos) << shown[1];
  // The engine's own words are the log's, not the user's.
  for (const std::string& text : shown) EXPECT_EQ(text.find("Temporary failure in name resolution"), std::string::npos);
}

// The check itself tells a command that works from one that does not.
TEST(SpeakMessages, TheCheckRefusesCommandsThatDoNotWork) {
  // The commands fail for different reasons: a program the check does not know, a package absent
  // from the dependency script, an option murla lacks, an argument to run.sh, and an install that
  // names no package. One pairs a good package with an unknown one, so a check that stopped at the
  // first match would let it through.
  for (const char* command : {"tts read --image=...", "tts install", "brew install node", "apt install no-such-pkg",
                              "murla --read-image", "./run.sh --fast", "apt install espeak-ng no-such-pkg",
                              "apt install"}) {
    EXPECT_NE(whyNotHere(command), "") << command;
  }
}

}  // namespace
}  // namespace murla::speak
