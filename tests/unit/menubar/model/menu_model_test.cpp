// The status menu as a pure function of the reflected state: every row's
// title, enable rule and tick, the slider submenus' steps and readouts, the
// dictation section and the status icon's marks.
#include "menubar/model/menu_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <set>
#include <string>

using namespace murla;
using namespace murla::menubar;

namespace {

// Builds menu inputs from the defaults, then lets the case change what it is about. With no
// argument the function object is empty, and inputs() is the idle menu that many cases start from.
MenuInputs inputs(std::function<void(MenuInputs&)> edit = {}) {
  MenuInputs in;
  // Calling an empty std::function throws std::bad_function_call, so the default argument has to
  // be tested first.
  if (edit) edit(in);
  return in;
}

// Makes the expected state of a row. The defaults describe the common outcome (enabled, not
// ticked, visible, no icon), so a case spells out just what differs. Three bools stand side by
// side in the order enabled, checked, visible; a swapped pair would still compile.
RowState shows(std::string title, bool enabled = true, bool checked = false, bool visible = true,
                std::string icon = {}) {
  return RowState{std::move(title), enabled, checked, visible, std::move(icon)};
}

// The id is used twice in one initializer, which is evaluated left to right. It is therefore
// copied, as moving it into the first field would leave the folder as a bare "/p/".
ports::AttachedSession attached(std::string id) { return {id, "/p/" + id, "claude-code", "", ""}; }

// An attach candidate with the same "/p/" folder pattern as attached(). The attach cases pair the
// two by id: candidate x with nothing attached leaves something to attach, and candidate x with x
// attached leaves none.
ports::DiscoveredRow candidate(std::string id) {
  ports::DiscoveredRow r;
  r.id = std::move(id);
  // Read from r.id, because the parameter has been moved from by now.
  r.cwd = "/p/" + r.id;
  r.mtimeMs = 1000;
  return r;
}

}  // namespace

// One set gathers the ids of both layouts, so a row placed twice in one menu fails, and so does a
// row placed in both.
TEST(MenuModel, LayoutHoldsEveryRowOnceWithItsBuiltTitle) {
  std::set<RowId> seen;
  for (const auto* layout : {&menuLayout(), &dictationLayout()})
    for (const RowSpec& layoutRow : *layout) {
      // A row without an id has to be a separator. The continue also keeps the dereferences below
      // away from an empty optional.
      if (!layoutRow.id) {
        EXPECT_EQ(layoutRow.kind, RowKind::separator);
        continue;
      }
      // insert() answers false in second when the id was already there, which is how a duplicate
      // shows up.
      EXPECT_TRUE(seen.insert(*layoutRow.id).second) << layoutRow.title;
      EXPECT_FALSE(layoutRow.title.empty());
    }
  // The last enumerator's value plus one equals the number of ids while they count up from zero
  // and speakHotkey stays last. An id added before it but left out of both layouts makes the set
  // too small; one added after it and laid out makes it too large.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(RowId::speakHotkey) + 1);

  // The fixed rows keep the titles the menu is known by; only three carry a
  // key chord.
  const std::vector<std::pair<RowId, std::string_view>> titles = {
      {RowId::header, "Murla"}, {RowId::playPause, "Pause"}, {RowId::skip, "Skip"}, {RowId::stop, "Stop"},
      {RowId::mute, "Mute"}, {RowId::captions, "Captions"}, {RowId::search, "Search\u2026"},
      {RowId::narrating, "Narrating: (none)"}, {RowId::attach, "Attach session\u2026"},
      {RowId::settings, "Settings\u2026"}, {RowId::about, "About Murla"}, {RowId::quit, "Quit Murla"},
      {RowId::checkForUpdates, "Check for Updates\u2026"}};
  // Looks in menuLayout() alone, so a title listed above must belong to the tray menu, not to the
  // dictation section.
  for (const auto& [id, title] : titles) {
    const auto& layout = menuLayout();
    // The init-capture turns the structured binding into an ordinary variable, since not every
    // compiler lets a lambda capture a binding by name. Separators have an empty id, which
    // compares unequal to any RowId, so they are passed over.
    auto it = std::find_if(layout.begin(), layout.end(), [id = id](const RowSpec& s) { return s.id == id; });
    // Has to be an ASSERT: the lines below dereference the iterator.
    ASSERT_NE(it, layout.end());
    EXPECT_EQ(it->title, title);
    // Checked both ways: these three must have a shortcut, and the other titles in the list must
    // have none.
    const bool chord = id == RowId::search || id == RowId::settings || id == RowId::quit;
    EXPECT_EQ(it->shortcut != RowShortcut::none, chord) << title;
  }
  // Looks at the row as laid out, before any state is applied. RowStatesFollowTheReflection covers
  // the same row once rowState() has worked on it.
  EXPECT_FALSE(menuLayout().front().enabled) << "the header is disabled from the start";
}

// Each case hands one row id and one set of inputs to rowState() and expects the full state back:
// title, enabled, tick, visibility and icon. A case about a title therefore also fails if its tick
// or enable rule changes.
TEST(MenuModel, RowStatesFollowTheReflection) {
  struct Case {
    const char* name;
    MenuInputs in;
    RowId id;
    RowState expected;
  };
  // Longer than the 48 characters the header keeps, so the cut is visible. The lambda below
  // captures it by reference, which is fine because inputs() runs the lambda before it returns.
  const std::string longSnippet(100, 's');
  // Values worth tracing: a volume of 250 reads 100%, a speed of 1.26 reads 1.3x and 2.0 reads 2x
  // without decimals. In "R&B" and "No mic & no luck" the ampersand is doubled, as a single one
  // would mark a mnemonic in a menu title. Paused wins over playing: the row says Resume in both
  // paused cases.
  const Case cases[] = {
      {"idle: Play, disabled", inputs(), RowId::playPause, shows("Play", false, false, true, "play")},
      {"playing: Pause, enabled", inputs([](auto& i) { i.reflection.isPlaying = true; }), RowId::playPause,
       shows("Pause", true, false, true, "pause")},
      {"paused: Resume, whatever plays",
       inputs([](auto& i) { i.reflection.state.paused = true; i.reflection.isPlaying = true; }), RowId::playPause,
       shows("Resume", true, false, true, "play")},
      {"paused and idle: Resume", inputs([](auto& i) { i.reflection.state.paused = true; }), RowId::playPause,
       shows("Resume", true, false, true, "play")},
      {"skip disabled while idle", inputs(), RowId::skip, shows("Skip", false)},
      {"skip enabled while playing", inputs([](auto& i) { i.reflection.isPlaying = true; }), RowId::skip, shows("Skip")},
      {"stop enabled while playing", inputs([](auto& i) { i.reflection.isPlaying = true; }), RowId::stop, shows("Stop")},
      {"muted ticks Mute, title kept", inputs([](auto& i) { i.reflection.state.muted = true; }), RowId::mute,
       shows("Mute", true, true)},
      {"captions on ticks Captions", inputs([](auto& i) { i.reflection.state.captions = true; }), RowId::captions,
       shows("Captions", true, true)},
      {"header idle", inputs(), RowId::header, shows("Murla  \u2022  idle", false)},
      {"header playing, 48 characters of the snippet",
       inputs([&](auto& i) { i.reflection.isPlaying = true; i.reflection.currentSnippet = longSnippet; }),
       RowId::header, shows("Narrating  \u2022  " + std::string(48, 's'), false)},
      {"header playing without a snippet", inputs([](auto& i) { i.reflection.isPlaying = true; }), RowId::header,
       shows("Narrating  \u2022  ", false)},
      {"volume readout", inputs([](auto& i) { i.reflection.state.volume = 42; }), RowId::volume, shows("Volume: 42%")},
      {"volume beyond the range reads clamped", inputs([](auto& i) { i.reflection.state.volume = 250; }),
       RowId::volume, shows("Volume: 100%")},
      {"speed readout", inputs([](auto& i) { i.reflection.state.speed = 2.0; }), RowId::speed, shows("Speed: 2x")},
      {"speed between steps reads as it is", inputs([](auto& i) { i.reflection.state.speed = 1.26; }), RowId::speed,
       shows("Speed: 1.3x")},
      {"two narrated sessions",
       inputs([](auto& i) { i.reflection.sessions = {attached("a"), attached("b")}; }), RowId::narrating,
       shows("Narrating: 2")},
      {"no narrated session", inputs(), RowId::narrating, shows("Narrating: (none)")},
      {"something to attach", inputs([](auto& i) { i.reflection.recent = {candidate("x")}; }), RowId::attach,
       shows("Attach session\u2026")},
      {"everything already attached",
       inputs([](auto& i) { i.reflection.recent = {candidate("x")}; i.reflection.sessions = {attached("x")}; }),
       RowId::attach, shows("Attach session\u2026  (none)")},
      {"start at login ticked", inputs([](auto& i) { i.reflection.startAtLogin = true; }), RowId::startAtLogin,
       shows("Start at login", true, true)},
      {"player readout", inputs([](auto& i) { i.reflection.state.player = "R&B"; }), RowId::player,
       shows("Player: R&&B")},
      {"duck follows the state file", inputs([](auto& i) { i.reflection.state.duckOnDictation = false; }),
       RowId::dictationDuck, shows("Pause narration while dictating", true, false)},
      {"voice commands follow the state file", inputs(), RowId::dictationVoiceCommands,
       shows("Voice commands", true, true)},
      {"dictation recording", inputs([](auto& i) { i.dictation.state = ports::DictationState::recording(); }),
       RowId::dictationStatus, shows("Dictation: recording\u2026", false)},
      {"dictation error", inputs([](auto& i) { i.dictation.state = ports::DictationState::error("No mic & no luck"); }),
       RowId::dictationStatus, shows("Dictation: No mic && no luck", false)},
      {"no model: its line hidden", inputs(), RowId::dictationModel, shows("Model: ready", false, false, false)},
      {"no model: the download shown", inputs(), RowId::dictationDownloadModel, shows("Download model")},
      {"a model: the download hidden", inputs([](auto& i) { i.dictation.hasModel = true; }),
       RowId::dictationDownloadModel, shows("Download model", true, false, false)},
      {"something missing: the setup row leads to the list", inputs([](auto& i) { i.dictation.canTypeIntoWindows = true; }),
       RowId::dictationFinishSetup, shows("Finish setup\u2026")},
      {"nothing missing: no setup row", inputs([](auto& i) {
         // The three flags here and hotkeyHeard below are enough to hide the setup row. hasModel
         // stays false, so a missing model does not bring the row back; the download row stands
         // for that.
         i.dictation.canTypeIntoWindows = i.dictation.hasMicrophone = i.dictation.hasRecognizer = true;
         i.dictation.hotkeyHeard = true;
       }),
       RowId::dictationFinishSetup, shows("Finish setup\u2026", true, false, false)},
      {"a key not heard needs setup", inputs([](auto& i) {
         // The same inputs as the case before but without hotkeyHeard, which shows that an unheard
         // key alone is enough to bring the setup row up.
         i.dictation.canTypeIntoWindows = i.dictation.hasMicrophone = i.dictation.hasRecognizer = true;
       }),
       RowId::dictationFinishSetup, shows("Finish setup\u2026")},
      {"no whisper-cli: said how to get it", inputs(), RowId::dictationRecognizer,
       shows("whisper-cli missing: build it from whisper.cpp (see README)", false)},
      {"whisper-cli there: nothing said", inputs([](auto& i) { i.dictation.hasRecognizer = true; }),
       RowId::dictationRecognizer, shows("whisper-cli missing: build it from whisper.cpp (see README)", false, false, false)},
      {"hotkey line", inputs([](auto& i) {
         i.dictation.hotkeyLabel = "F13";
         // Picks the words in brackets. The next case leaves it at its default and reads "press to
         // toggle".
         i.dictation.holdToTalk = true;
         // Needed for the hold or toggle wording; the two cases further down leave it unset and
         // get a wording about the key not being heard.
         i.dictation.hotkeyHeard = true;
       }),
       RowId::dictationHotkey, shows("Hotkey: F13 (hold to talk)", false)},
      {"the default key", inputs([](auto& i) {
         i.dictation.hotkeyLabel = "Alt+Super+D";
         // Heard, with no problem text, so the label stands with the plain hint on how to press
         // it.
         i.dictation.hotkeyHeard = true;
       }),
       RowId::dictationHotkey, shows("Hotkey: Alt+Super+D (press to toggle)", false)},
      {"fn is not heard: choose another key", inputs([](auto& i) {
         // hotkeyHeard keeps its default here, so the row has to say what is wrong with the key
         // rather than how to use it.
         i.dictation.hotkeyLabel = "fn";
         // The row does not repeat this sentence. It puts a short form in the brackets, "not
         // heard: choose another key", which fits a menu line.
         i.dictation.hotkeyProblem = "The fn key cannot be seen on Linux; choose another key";
       }),
       RowId::dictationHotkey, shows("Hotkey: fn (not heard: choose another key)", false)},
      {"a key heard in X11 windows only", inputs([](auto& i) {
         i.dictation.hotkeyLabel = "F13";
         // This case differs from the one above in label and problem text alone, yet the row reads
         // differently. The short wording therefore depends on what those two say, not just on a
         // problem being set.
         i.dictation.hotkeyProblem = "The F13 key is heard only while an X11 window has the focus (Wayland)";
       }),
       RowId::dictationHotkey, shows("Hotkey: F13 (heard in X11 windows only)", false)},
      {"conflict item shown", inputs([](auto& i) { i.dictation.hasHotkeyConflict = true; }),
       RowId::dictationFixConflict, shows("Fix hotkey conflict\u2026")},
      {"conflict item hidden", inputs(), RowId::dictationFixConflict, shows("Fix hotkey conflict\u2026", true, false, false)},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since the comparison below is the same line for all of
    // them.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rowState(c.id, c.in), c.expected);
  }
}

TEST(MenuModel, SlidersAndVolumeFormat) {
  // The fraction is cut off, not rounded: 42.7 gives 42, where rounding would give 43.
  EXPECT_EQ(volumeFromSlider(42.7), 42);
  // A value below the slider's range is held at 0.
  EXPECT_EQ(volumeFromSlider(-3), 0);
  EXPECT_DOUBLE_EQ(speedFromSlider(1.26), 1.3);
  // 1.25 is exact in binary, so this is a true half: ten times it is 12.5, which goes to 13 and
  // gives 1.3. Rounding halves to even would give 1.2.
  EXPECT_DOUBLE_EQ(speedFromSlider(1.25), 1.3) << "halves away from zero";
  EXPECT_EQ(formatVolume(75), "75%");
}

TEST(MenuModel, StepsTickTheCurrentValueOrNone) {
  // Collects the values of all ticked steps instead of stopping at the first, so comparing with a
  // one-element list also proves that no second step is ticked.
  auto ticked = [](const std::vector<Step>& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps)
      if (s.checked) out.push_back(s.value);
    return out;
  };
  // Eleven steps is what tens from 0 through 100 come to, both ends included.
  EXPECT_EQ(volumeSteps(40).size(), 11u);
  EXPECT_EQ(ticked(volumeSteps(40)), std::vector<std::string>{"40"});
  // A volume between two steps leaves the submenu without a tick. The nearest step is not ticked,
  // as that would claim a value that is not set.
  EXPECT_TRUE(ticked(volumeSteps(45)).empty());
  // Held in a local so that the end titles and the tick are read from the same list. A step's
  // title carries the "x", while its value is the bare number.
  const auto speeds = speedSteps(1.5);
  EXPECT_EQ(speeds.front().title, "0.5x");
  EXPECT_EQ(speeds.back().title, "2.5x");
  EXPECT_EQ(ticked(speeds), std::vector<std::string>{"1.5"});
  EXPECT_TRUE(ticked(speedSteps(1.55)).empty()) << "a value between the steps ticks none";
  // Linux players, paplay first and the default; a stored player of another
  // system is kept and shown as it is.
  const auto players = playerSteps(ServiceState().player);
  // The default comes from a fresh ServiceState rather than a literal, so this fails if the
  // default player and the first step drift apart.
  EXPECT_EQ(players.front().value, "paplay");
  EXPECT_EQ(ticked(players), std::vector<std::string>{"paplay"});
  EXPECT_EQ(ticked(playerSteps("pw-play")), std::vector<std::string>{"pw-play"});
  EXPECT_EQ(ticked(playerSteps("afplay")), std::vector<std::string>{"afplay"});
  // A player outside the built list adds exactly one row. The list for the default player serves
  // as the baseline, because its value is already among the steps.
  EXPECT_EQ(playerSteps("afplay").size(), players.size() + 1);
  const auto custom = playerSteps("my player");
  EXPECT_EQ(ticked(custom), std::vector<std::string>{"my player"});
  // The added row comes last and is titled with the stored value itself, space included.
  EXPECT_EQ(custom.back().title, "my player");
  EXPECT_EQ(ticked(overlaySteps("bottomLeft")), std::vector<std::string>{"bottomLeft"});
  // Reading by index pins the position of this entry in the submenu as well as its wording.
  EXPECT_EQ(overlaySteps("bottomLeft")[1].title, "Bottom-left corner");
  // An unknown overlay position ticks nothing, unlike an unknown player, which gets a ticked row
  // of its own.
  EXPECT_TRUE(ticked(overlaySteps("sideways")).empty());
}

// Muted outranks synthesizing, and synthesizing outranks playing: muted with synthesizing set
// shows muted, playing with synthesizing set shows synthesizing. The dictation mark is chosen
// apart from these, and a dictation error leaves no mark and no words in the tooltip.
TEST(MenuModel, StatusIconMarksAndToolTips) {
  using D = ports::DictationState;
  struct Case {
    bool playing, muted, synthesizing;
    D dictation;
    NarrationMark narration;
    DictationMark mark;
    const char* tip;
  };
  const Case cases[] = {
      {false, false, false, D::idle(), NarrationMark::none, DictationMark::none, "Murla"},
      {true, false, false, D::idle(), NarrationMark::playing, DictationMark::none, "Murla (narrating)"},
      {true, false, true, D::idle(), NarrationMark::synthesizing, DictationMark::none, "Murla (synthesizing)"},
      {false, true, true, D::idle(), NarrationMark::muted, DictationMark::none, "Murla (muted)"},
      {true, false, false, D::recording(), NarrationMark::playing, DictationMark::recording,
       "Murla (narrating), Recording"},
      {false, false, false, D::transcribing(), NarrationMark::none, DictationMark::transcribing,
       "Murla, Transcribing"},
      {false, false, false, D::error("x"), NarrationMark::none, DictationMark::none, "Murla"},
  };
  for (const Case& c : cases) {
    // The tooltip doubles as the case name. "Murla" stands for both the first and the last case,
    // so a failure under that name has to be told apart by its values.
    SCOPED_TRACE(c.tip);
    // The argument order is not the struct's order: dictation comes before synthesizing here.
    // Playing and muted are neighbouring bools, so swapping them would compile without complaint.
    const StatusIcon icon = statusIcon(c.playing, c.muted, c.dictation, c.synthesizing);
    EXPECT_EQ(icon.narration, c.narration);
    EXPECT_EQ(icon.dictation, c.mark);
    // Narration is put in brackets after the name and dictation after a comma, so both can show at
    // once.
    EXPECT_EQ(icon.toolTip, c.tip);
  }
}

// The README's table of the tray menu names the rows in the order the menu
// shows them (each row found by its title as built, within quotes).
TEST(MenuLayout, TheReadmesTrayTableFollowsTheMenusOrder) {
  // The path is relative, so the test depends on the working directory; the message below prints
  // the one it ran in.
  std::ifstream in("README.md");
  ASSERT_TRUE(in) << "run from the source folder: " << std::filesystem::current_path();
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string readme = whole.str();
  // The line breaks on both sides make this match the heading line as a whole, not a mention in
  // running text or a longer heading.
  const std::size_t section = readme.find("\n### The tray menu\n");
  ASSERT_NE(section, std::string::npos);
  // Searching from the section onwards keeps a similar table earlier in the README from being
  // taken.
  const std::size_t table = readme.find("\n| row |", section);
  ASSERT_NE(table, std::string::npos);
  // The table ends at the first blank line. If it closes the file without one, end is npos, and
  // substr() then takes everything that is left.
  const std::size_t end = readme.find("\n\n", table);
  const std::string rows = readme.substr(table, end - table);
  std::size_t last = 0;
  std::string lastTitle;
  for (const RowSpec& row : menuLayout()) {
    if (row.kind == RowKind::separator) continue;
    std::string title(row.title);
    // What follows a colon is a value that changes as the program runs, so "Narrating: (none)" is
    // looked up as "Narrating".
    if (const auto colon = title.find(':'); colon != std::string::npos) title.resize(colon);
    // The closing quote is left out of the search, so the table may go on after the shortened
    // title. A name is accepted in three places, tried in this order: opening a cell, after a
    // comma, or after a slash.
    const std::size_t at = rows.find("| \"" + title);
    const std::size_t inRow = at != std::string::npos ? at : rows.find(", \"" + title);
    const std::size_t alt = inRow != std::string::npos ? inRow : rows.find("/ \"" + title);
    // Has to be an ASSERT, as npos is the largest possible position and would make the order check
    // pass for this row and fail for the next.
    ASSERT_NE(alt, std::string::npos) << title << " is not in the table";
    // The searches above start at the top of the table, not at the previous row. A row in the
    // wrong place is therefore still found and reported as out of order rather than as absent.
    EXPECT_GE(alt, last) << title << " is listed before " << lastTitle;
    last = alt;
    lastTitle = title;
  }
}
