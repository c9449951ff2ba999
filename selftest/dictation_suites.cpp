// Switch entry points for dictation's output side: voice commands and their
// dispatch, the input sinks and the agent adapter, the inject command, the
// pill's model, the overlay, the paster's clipboard restore and the
// prerequisites line. None of them types into whatever has the focus: the
// sinks' paste and Return are recorders, and the suites run without a
// display.
#include "app/composition/composition_root.h"
#include "app/composition/coordinator_assembly.h"
#include "app/coordinator/app_coordinator.h"
#include "app/coordinator/state_file.h"
#include "core/check_recorder.h"
#include "core/json.h"
#include "core/notification_center.h"
#include "core/service_state.h"
#include "dictation/dictation_overlay.h"
#include "dictation/x11_paste_backend.h"
#include "dictation/model/dictation_coordinator.h"
#include "dictation/model/dictation_pill.h"
#include "dictation/model/harness_adapters.h"
#include "dictation/model/input_sinks.h"
#include "platform/dispatch.h"
#include "ports/defaults_store.h"
#include "ports/voice_commands.h"
#include "selftest/voice_command_effects.h"
#include "transcripts/harness_theme.h"

#include <QClipboard>
#include <QGuiApplication>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace murla::selftest {

namespace {

using namespace dictation;
using ports::VoiceCommand;

// Puts a backslash before quotes and backslashes, so the end of an input stays clear in a check's
// label, even for an empty text or one with spaces around it.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

std::string describe(std::optional<VoiceCommand> command) {
  return command ? std::string(ports::description(*command)) : "nil";
}

// The title and role can be left out, since most checks turn on the bundle alone. An empty bundle
// stands for a focus that could not be determined.
FocusTarget target(std::optional<std::string> bundle, std::optional<std::string> title = std::nullopt,
                   std::optional<std::string> role = std::nullopt) {
  FocusTarget t;
  t.bundleId = std::move(bundle);
  t.title = std::move(title);
  t.axRole = std::move(role);
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------
// [voice-cmd-dispatch]

int runVoiceCommandDispatchSelfTest(const std::string&) {
  // Sends one command after another through a dispatch whose effects are written to a log as text,
  // then compares the last entry with the expected call.
  Counts c;
  const std::string tag = "[voice-cmd-dispatch]";
  auto check = Recorder::verdict(c, tag);
  EffectLog log;
  const ports::VoiceCommandDispatch d = log.dispatch();
  // The expected text includes the argument, because pause and resume, mute and unmute, and louder
  // and quieter share a call and differ only there: adjustVolume(10) against adjustVolume(-10).
  const std::pair<VoiceCommand, const char*> rows[] = {
      {VoiceCommand::skip, "skip"},          {VoiceCommand::pause, "setPaused(true)"},
      {VoiceCommand::resume, "setPaused(false)"}, {VoiceCommand::mute, "setMuted(true)"},
      {VoiceCommand::unmute, "setMuted(false)"},  {VoiceCommand::louder, "adjustVolume(10)"},
      {VoiceCommand::quieter, "adjustVolume(-10)"}, {VoiceCommand::repeatChunk, "restart"},
      {VoiceCommand::stop, "clear"},
  };
  for (const auto& [command, expected] : rows) {
    // Without this, a command that does nothing would be judged by the entry its predecessor left.
    log.entries.clear();
    d.dispatch(command);
    // back() must not be called on an empty list, so a command without an effect reads as
    // "<nothing>" and fails. Only the last entry is compared here; the next suite checks that
    // there is exactly one.
    const std::string got = log.entries.empty() ? "<nothing>" : log.entries.back();
    check(std::string(ports::description(command)) + " \u2192 " + expected, got == expected, "got=" + got);
  }
  writeStderrLine(allPassedSummaryLine(tag, c));
  return exitStatus(c);
}

// ---------------------------------------------------------------------------
// [voice-cmd]

int runVoiceCommandsSelfTest(const std::string&) {
  // Works in three passes: fixed phrases through the parser, every registry entry against its own
  // sample phrase, and every command back against the registry. The last two together show that
  // parser, registry and dispatch agree.
  Counts c;
  const std::string tag = "[voice-cmd]";
  auto check = Recorder::verdict(c, tag);
  using C = VoiceCommand;
  // Case, closing punctuation and outer spaces must not matter. A command word inside a longer
  // sentence must not fire, so that dictated text such as "skip the part about the parser" stays
  // text. "loud" and "volume" are only pieces of a phrase and give nothing.
  const std::pair<const char*, std::optional<C>> table[] = {
      {"skip", C::skip},
      {"Skip", C::skip},
      {"skip.", C::skip},
      {"skip!", C::skip},
      {"  skip  ", C::skip},
      {"next", C::skip},
      {"pause", C::pause},
      {"resume", C::resume},
      {"play", C::resume},
      {"mute", C::mute},
      {"unmute", C::unmute},
      {"louder", C::louder},
      {"volume up", C::louder},
      {"quieter", C::quieter},
      {"volume down", C::quieter},
      {"repeat", C::repeatChunk},
      {"again", C::repeatChunk},
      {"stop", C::stop},
      {"stop narration", C::stop},
      {"go louder", C::louder},
      {"skip the part about the parser", std::nullopt},
      {"please pause the audio", std::nullopt},
      {"", std::nullopt},
      {"hello world", std::nullopt},
      {"loud", std::nullopt},
      {"volume", std::nullopt},
  };
  for (const auto& [input, expected] : table) {
    const auto got = ports::VoiceCommandParser::parse(input);
    // The result is part of the label itself, so it can be read on passing lines as well.
    check("input=" + quoted(input) + " expected=" + describe(expected) + " got=" + describe(got), got == expected);
  }

  EffectLog log;
  const ports::VoiceCommandDispatch d = log.dispatch();
  for (const auto& entry : ports::VoiceCommandRegistry::all()) {
    const std::string id(entry.id);
    const std::string transcript(entry.selftestTranscript);
    // The sample phrase has to lead back to the entry it came from. If another entry claims the
    // same phrase, the id check below fails.
    const ports::VoiceCommandSpec* found = ports::VoiceCommandRegistry::match(transcript);
    if (!found) {
      check("registry[" + id + "] selftestTranscript=" + quoted(transcript) + " resolves", false, "no match");
      // The remaining checks read through found, so an entry without a match is recorded as a
      // failure and left here.
      continue;
    }
    check("registry[" + id + "] selftestTranscript resolves to self", found->id == entry.id,
          "got=" + std::string(found->id));
    // The action is run directly, without the parser, and must cause one effect: neither none nor
    // two.
    log.entries.clear();
    entry.action(d);
    check("registry[" + id + "] action dispatches", log.entries.size() == 1, "calls=" + log.list());
    // The parser and the registry are asked separately about the same phrase and must name the
    // same command.
    const auto parsed = ports::VoiceCommandParser::parse(transcript);
    check("registry[" + id + "] command matches parse", parsed == entry.command, "parse=" + describe(parsed));
  }
  // The pass above cannot notice a command that has no entry at all. This one starts from the
  // commands, so a new one without an entry is counted as 0 and a doubled one as 2, and both fail.
  for (VoiceCommand command : ports::kAllVoiceCommands) {
    const std::string name(ports::description(command));
    int entries = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& entry : ports::VoiceCommandRegistry::all()) entries += entry.command == command;
    check("every command has exactly one registry spec: " + name, entries == 1, "specs=" + std::to_string(entries));
    log.entries.clear();
    d.dispatch(command);
    check("dispatch(" + name + ") fires exactly one effect", log.entries.size() == 1, "calls=" + log.list());
  }
  writeStderrLine(allPassedSummaryLine(tag, c));
  return exitStatus(c);
}

// ---------------------------------------------------------------------------
// [input-sink]

namespace {

// Collects what a sink would have typed. It is held by shared pointers because Return is pressed
// some time after the paste, when the inject call has already come back.
struct SinkSpyBox {
  std::vector<std::string> pasted;
  int returns = 0;
};

// Builds a real terminal sink whose paste and Return only write to the box. The setting is copied
// in and stays fixed for the life of the sink, and the callbacks share ownership of the box.
std::shared_ptr<TerminalAgentSink> recordedTerminal(const std::shared_ptr<SinkSpyBox>& box, bool setting) {
  return std::make_shared<TerminalAgentSink>([setting] { return setting; },
                                             [box](const std::string& t) { box->pasted.push_back(t); },
                                             [box] { ++box->returns; });
}

// Accepts every target and keeps each text with its submit flag in order of arrival, so a test can
// see what the router passed on.
struct SpySink : InputSink {
  std::vector<std::pair<std::string, bool>> calls;
  std::string id() const override { return "spy"; }
  bool canHandle(const FocusTarget&) const override { return true; }
  std::optional<std::string> inject(const std::string& text, bool submit) override {
    calls.emplace_back(text, submit);
    return std::nullopt;
  }
};

// Claims a single bundle, which lets a test tell the order of the sinks from what they accept. The
// bundle is tested for presence before it is read.
struct TerminalOnlySink : InputSink {
  std::string id() const override { return "terminal"; }
  bool canHandle(const FocusTarget& t) const override { return t.bundleId && *t.bundleId == "com.apple.Terminal"; }
  std::optional<std::string> inject(const std::string&, bool) override { return std::nullopt; }
};

// One injection of "hello", with the main loop turning for the Return that
// comes 80 ms after the paste when both gates are open (at most 0.6 s).
std::pair<std::vector<std::string>, int> runInject(bool setting, bool submit) {
  auto box = std::make_shared<SinkSpyBox>();
  auto sink = recordedTerminal(box, setting);
  bool done = false;
  // The callback refers to locals of this function, which is why the loop below is run before they
  // go out of scope.
  platform::postMain([&] {
    sink->inject("hello", submit);
    done = true;
  });
  // Ends the wait as soon as nothing more is expected. With either gate closed that is when inject
  // has returned; with both open it also waits for the first Return. If that never comes, the time
  // limit ends the loop and the count stays 0.
  platform::runMainLoopFor(0.6, [&] { return done && !(setting && submit && box->returns == 0); });
  return {box->pasted, box->returns};
}

}  // namespace

// Goes from the standard router and what each sink claims, through the two submit gates and the
// focus guard, to what a router hands to its sink. Injections go to recorders only; the real paste
// sink is asked what it can handle but is given no text.
int runInputSinkSelfTest(const std::string&) {
  Counts c;
  const std::string tag = "[input-sink]";
  auto check = Recorder::verdict(c, tag);
  const SinkRouter router = SinkRouter::standard([] { return false; });
  std::string ids;
  // Joins the ids in router order, so one comparison covers both which sinks there are and how
  // they are arranged.
  for (const auto& sink : router.sinks()) ids += (ids.empty() ? "" : ",") + sink->id();
  check("default router has terminal + paste", ids == "terminal,paste", "ids=[" + ids + "]");
  // The paste sink takes any target, so placed earlier it would hide the sinks behind it.
  check("default router's LAST sink is paste (universal fallback)", router.sinks().back()->id() == "paste");

  PasteInputSink paste;
  const std::vector<FocusTarget> terminals = {
      target("com.apple.Terminal", "bash", "AXTextArea"), target("com.googlecode.iterm2", "claude", "AXTextArea"),
      target("com.mitchellh.ghostty", "codex", "AXTextArea"), target("com.microsoft.VSCode", "term", "AXTextArea")};
  for (const FocusTarget& t : terminals) {
    const std::string b = *t.bundleId;
    // Paste claims terminals too. That the router still answers "terminal" below is due to the
    // order of the sinks alone.
    check("paste canHandle bundle=" + b + " (universal)", paste.canHandle(t));
    const std::string got = router.resolve(t).id();
    check("router resolves to TERMINAL for bundle=" + b, got == "terminal", "id=" + got);
  }
  // An unknown focus and an ordinary editor both have to end at paste; "nil" is only the name used
  // in the labels.
  for (const FocusTarget& t : {target(std::nullopt), target("com.apple.TextEdit", "Untitled", "AXTextArea")}) {
    const std::string b = t.bundleId.value_or("nil");
    check("paste canHandle bundle=" + b + " (universal)", paste.canHandle(t));
    const std::string got = router.resolve(t).id();
    check("router falls back to PASTE for bundle=" + b, got == "paste", "id=" + got);
  }
  TerminalAgentSink terminal([] { return false; });
  check("terminal sink rejects TextEdit", !terminal.canHandle(target("com.apple.TextEdit")));
  check("terminal sink rejects nil bundle", !terminal.canHandle(target(std::nullopt)));
  check("terminal sink claims Terminal", terminal.canHandle(target("com.apple.Terminal")));
  // The first argument is what the caller asks for and the second is the user's setting. All four
  // combinations are tried, and only both together may press Return.
  check("gate off,off -> no submit", !TerminalAgentSink::shouldAutoSubmit(false, false));
  check("gate on-caller,off-setting -> no submit (setting gate)", !TerminalAgentSink::shouldAutoSubmit(true, false));
  check("gate off-caller,on-setting -> no submit (intent gate)", !TerminalAgentSink::shouldAutoSubmit(false, true));
  check("gate on,on -> SUBMIT (both gates)", TerminalAgentSink::shouldAutoSubmit(true, true));
  // The setting has to start switched off, so that Return is not pressed for someone who never
  // asked for it.
  check("autoSubmitEnabled defaults OFF", !ServiceState{}.autoSubmitEnabled);

  const std::vector<std::string> hello = {"hello"};
  auto r = runInject(false, true);
  // Comparing the whole list checks the text and the number of pastes at once: a second "hello"
  // would fail.
  check("setting OFF + submit:true pastes once", r.first == hello);
  check("setting OFF + submit:true presses Return ZERO times", r.second == 0);
  r = runInject(true, false);
  check("setting ON + submit:false pastes once", r.first == hello);
  check("setting ON + submit:false presses Return ZERO times", r.second == 0);
  r = runInject(true, true);
  check("setting ON + submit:true pastes once", r.first == hello);
  check("setting ON + submit:true presses Return ONCE", r.second == 1);
  check("paste sink id is paste", paste.id() == "paste");

  {
    auto box = std::make_shared<SinkSpyBox>();
    // The setting is on and submit is true, so both gates are open. The changed focus is then the
    // only thing that can hold back the paste and the Return.
    SinkRouter moved({recordedTerminal(box, true), std::make_shared<PasteInputSink>()});
    bool result = true;
    result = moved.injectIfFocusStable("hi", true, target("com.apple.Terminal"), target("com.apple.TextEdit"));
    // Longer than the 80 ms between paste and Return, so a Return that was wrongly scheduled would
    // have arrived before the count is read.
    platform::runMainLoopFor(0.2);
    check("focus-moved inject returns false", !result);
    check("focus-moved inject pasted nothing", box->pasted.empty());
    check("focus-moved inject pressed Return zero times", box->returns == 0);
  }
  {
    auto box = std::make_shared<SinkSpyBox>();
    // The setting is off here, so an unchanged focus lets the paste through while the requested
    // Return still has to be held back.
    SinkRouter stable({recordedTerminal(box, false), std::make_shared<PasteInputSink>()});
    bool result = false;
    result = stable.injectIfFocusStable("hi", true, target("com.apple.Terminal"), target("com.apple.Terminal"));
    platform::runMainLoopFor(0.2);
    check("focus-stable inject returns true", result);
    check("focus-stable inject pasted once", box->pasted == std::vector<std::string>{"hi"});
    check("focus-stable inject (setting OFF) Return zero times", box->returns == 0);
  }
  const FocusTarget term = target("com.apple.Terminal"), edit = target("com.apple.TextEdit"), none;
  // Only two known and different bundles count as a move. If either side is unknown the answer is
  // stable, because otherwise dictation would drop its text wherever the focus cannot be read.
  check("isStable: equal bundle => stable", FocusTarget::isStable(term, term));
  check("isStable: changed bundle => NOT stable (bail)", !FocusTarget::isStable(term, edit));
  check("isStable: nil start => stable (proceed, can't resolve)", FocusTarget::isStable(none, edit));
  check("isStable: nil now => stable (proceed, can't resolve)", FocusTarget::isStable(term, none));
  check("isStable: both nil => stable (proceed)", FocusTarget::isStable(none, none));

  {
    auto spy = std::make_shared<SpySink>();
    SinkRouter spyRouter({spy});
    // On the main queue, where the router is used.
    spyRouter.inject("hello", false, none);
    // The second call differs in text and flag, so a router that repeats the first injection or
    // fixes the flag is noticed.
    spyRouter.inject("world", true, none);
    check("spy router forwarded two injections", spy->calls.size() == 2,
          "count=" + std::to_string(spy->calls.size()));
    auto flag = [](const std::optional<bool>& b) { return b ? (*b ? "true" : "false") : std::string("nil"); };
    // front() and back() must not be called on an empty list. If no injection arrived, the flags
    // stay empty and are reported as "nil".
    const std::optional<bool> first = spy->calls.empty() ? std::nullopt : std::optional(spy->calls.front().second);
    const std::optional<bool> last = spy->calls.empty() ? std::nullopt : std::optional(spy->calls.back().second);
    // An empty optional is not equal to false, so a lost injection fails this check instead of
    // passing as submit:false.
    check("spy received submit:false faithfully", first == false, "got=" + flag(first));
    check("spy received submit:true faithfully", last == true, "got=" + flag(last));
  }
  check("PasteInputSink id is paste", PasteInputSink().id() == "paste");
  // Both sinks accept a terminal target, so the first check rests on order; for the other two
  // targets only paste is left.
  SinkRouter picky({std::make_shared<TerminalOnlySink>(), std::make_shared<PasteInputSink>()});
  check("router picks the first matching sink (terminal)", picky.resolve(term).id() == "terminal");
  check("router falls back to paste for a non-terminal target", picky.resolve(edit).id() == "paste");
  check("router falls back to paste when bundle is unknown", picky.resolve(none).id() == "paste");
  writeStderrLine(allPassedSummaryLine(tag, c));
  return exitStatus(c);
}

// ---------------------------------------------------------------------------
// [harness-adapter]

int runHarnessAdapterSelfTest(const std::string&) {
  // The adapter ties together an agent's id, the windows it is recognised in, the sink that types
  // into it and, if one is bound, a reader for its transcripts. Nothing is injected in this suite.
  Counts c;
  const std::string tag = "[harness-adapter]";
  auto check = Recorder::verdict(c, tag, Recorder::Detail::None);
  const std::shared_ptr<InputSink> terminal = std::make_shared<TerminalAgentSink>([] { return false; });
  ClaudeCodeHarnessAdapter adapter(terminal);
  check("id is claude-code", adapter.id() == "claude-code");
  bool themed = false;
  // Gathers the answer over all themes with or, so one match anywhere is enough. An adapter whose
  // id has no theme would be shown in the fallback colours.
  for (const auto& theme : HarnessTheme::all()) themed |= theme.id == adapter.id();
  check("id matches a HarnessTheme", themed);
  check("detect Terminal", adapter.detect(target("com.apple.Terminal")));
  check("detect iTerm", adapter.detect(target("com.googlecode.iterm2")));
  check("detect VS Code", adapter.detect(target("com.microsoft.VSCode")));
  check("reject TextEdit", !adapter.detect(target("com.apple.TextEdit")));
  check("reject nil bundle", !adapter.detect(target(std::nullopt)));
  check("inputSink is terminal", adapter.inputSink()->id() == "terminal");
  check("default readTranscript is nil", !adapter.readTranscript("m1"));
  // Binding returns another adapter and is kept apart from the first. The return type is spelled
  // out because the two returns, a text and nullopt, would not give the lambda a common type.
  const auto bound = adapter.withTranscriptReader([](const std::string& id) -> std::optional<std::string> {
    if (id == "m1") return "hello from claude";
    return std::nullopt;
  });
  check("bound reader resolves m1", bound.readTranscript("m1") == "hello from claude");
  check("bound reader nil on miss", !bound.readTranscript("zzz"));
  // Adding a reader must not lose the sink that the first adapter was built with.
  check("binding preserves write side", bound.inputSink()->id() == "terminal");
  const HarnessAdapterRegistry registry(terminal);
  const auto found = registry.adapterFor(target("com.apple.Terminal"));
  // The result is tested before it is used, since the registry answers with nothing for a window
  // that no adapter recognises.
  check("registry resolves Terminal -> claude-code", found && found->id() == "claude-code");
  check("registry nil for non-terminal", !registry.adapterFor(target("com.apple.TextEdit")));
  writeStderrLine(allPassedSummaryLine(tag, c));
  return exitStatus(c);
}

// ---------------------------------------------------------------------------
// [remote-inject]

int runRemoteInjectSelfTest(const std::string&) {
  // Hands messages straight to the coordinator's dispatch, as if they had come over its socket,
  // and looks at what reaches the inject hook.
  Counts c;
  const std::string tag = "[remote-inject]";
  auto check = Recorder::verdict(c, tag);
  // Declared before the coordinator, so it is destroyed after it: the parts built on these queues
  // are gone by the time the queues end.
  const app::ServiceQueues queues;  // this run's own, ended with it
  auto coordinator =
      app::composeCoordinator("/tmp/tts-remote-inject-selftest.sock", app::composeCoordinatorParts(queues));
  std::vector<std::pair<std::string, bool>> log;
  // The hook receives what would otherwise be injected. It writes to a local list by reference,
  // and the checks read the list right after each dispatch, so they rely on the hook being called
  // before the dispatch returns.
  coordinator->_selftestRemoteInjectSink = [&log](const std::string& text, bool submit) {
    log.emplace_back(text, submit);
  };
  // Wraps the arguments in the nested proto 2 form, where they sit under "args" and not beside the
  // command.
  auto envelope = [](Json args) {
    return Json{{"proto", 2}, {"kind", "command"}, {"cmd", "inject"}, {"args", std::move(args)}};
  };
  coordinator->_selftestDispatchIPC(envelope({{"text", "  hello world  "}, {"submit", false}}));
  check("plain inject reached sink", log.size() == 1, "count=" + std::to_string(log.size()));
  check("inject text trimmed", !log.empty() && log[0].first == "hello world");
  check("inject submit:false carried", !log.empty() && !log[0].second);
  coordinator->_selftestDispatchIPC(envelope({{"text", "send this"}, {"submit", true}}));
  check("submit:true carried", log.size() == 2 && log.back().second);
  // Trimming leaves nothing of this text, so no injection may follow and the count stays at 2.
  coordinator->_selftestDispatchIPC(envelope({{"text", "   "}, {"submit", false}}));
  check("whitespace inject dropped", log.size() == 2);
  // In the flat proto 1 form, text and submit stand beside the command. It has to end at the same
  // hook as the nested form.
  coordinator->_selftestDispatchIPC(Json{{"proto", 1}, {"cmd", "inject"}, {"text", "flat path"}, {"submit", false}});
  check("flat proto-1 inject routed", log.size() == 3 && log.back().first == "flat path");
  coordinator->_selftestDispatchIPC(
      Json{{"proto", 2}, {"kind", "command"}, {"cmd", "scrub"}, {"args", {{"index", 2}}}});
  // The condition is constant: getting this far without a crash is the result, and the line makes
  // it show up in the count.
  check("scrub on idle queue is a safe no-op (no crash)", true);
  writeStderrLine(allPassedSummaryLine(tag, c));
  return exitStatus(c);
}

// ---------------------------------------------------------------------------
// [dictation-pill-model]

int runDictationPillModelSelfTest(const std::string&) {
  // Needs no window, since only the model behind the pill is set and read back. The phases are
  // walked in the order of a normal dictation, idle to recording to transcribing and back, before
  // the error phase is tried.
  Counts c;
  auto check = Recorder::failOnly(c, "", Recorder::Detail::None);
  DictationPillModel model;
  check("default phase idle", model.phase() == PillPhase::idle());
  check("default hint fn", model.hotkeyHint() == "Alt+Super+D");
  model.setPhase(PillPhase::recording());
  check("set recording", model.phase() == PillPhase::recording());
  model.setPhase(PillPhase::transcribing());
  check("set transcribing", model.phase() == PillPhase::transcribing());
  model.setPhase(PillPhase::idle());
  check("back to idle", model.phase() == PillPhase::idle());
  model.setHotkeyHint("F13");
  check("hint update", model.hotkeyHint() == "F13");
  // The hint is plain text to the model, so symbols outside ASCII have to come back unchanged.
  model.setHotkeyHint("\u2303\u2325D");
  check("hint chord", model.hotkeyHint() == "\u2303\u2325D");
  // An error phase carries its message and its hint, and equality has to look at both. The checks
  // below change one at a time; if either were ignored, replacing one error with another could be
  // taken for no change.
  const PillPhase error = PillPhase::error("Download the dictation model to start", "Tap to open Settings");
  model.setPhase(error);
  check("error phase sticks", model.phase() == error);
  check("error != idle", !(model.phase() == PillPhase::idle()));
  check("error != recording", !(model.phase() == PillPhase::recording()));
  check("error distinct on message",
        !(model.phase() == PillPhase::error("Allow microphone access for dictation", "Tap to open Settings")));
  check("error distinct on hint",
        !(model.phase() == PillPhase::error("Download the dictation model to start", "different hint")));
  return finish("[dictation-pill-model]", c);
}

// ---------------------------------------------------------------------------
// [dictation-overlay]

int runDictationOverlaySelfTest(const std::string&) {
  // Drives a real overlay through the dictation states. Showing is checked directly after the
  // update, while hiding is waited for because the pill fades out first.
  Counts c;
  auto check = Recorder::failOnly(c, "", Recorder::Detail::None);
  const std::shared_ptr<ports::DefaultsStore> defaults = app::makeDefaultsStore();
  ports::DefaultsStore& store = *defaults;
  // The suite overwrites the stored position, so the old value is kept and put back at the end. If
  // none was stored, the key is removed again, so that the default applies as before.
  const std::optional<std::string> remembered = store.string(ports::kOverlayPositionKey);
  DictationOverlay overlay(store);
  // Starts from a position that shows the pill; a stored "hidden" would make the first checks
  // fail.
  setOverlayPosition(store, OverlayPosition::bottomLeft);
  // Until the 200 ms fade-out has hidden the pill: a fixed 0.4 s of the main
  // loop was too little on a busy machine. Ten seconds bound a pill that
  // never hides.
  auto wait = [&overlay] { platform::runMainLoopFor(10, [&overlay] { return !overlay.isVisible(); }); };
  using S = ports::DictationState;

  check("starts hidden", !overlay.isVisible());
  overlay.update(S::recording());
  check("recording visible", overlay.isVisible());
  overlay.update(S::transcribing());
  check("transcribing visible", overlay.isVisible());
  overlay.update(S::idle());
  wait();
  check("idle hidden", !overlay.isVisible());
  // Changes the store only and not the overlay, so the next update has to look up the position
  // anew.
  setOverlayPosition(store, OverlayPosition::hidden);
  overlay.update(S::recording());
  check("hidden suppresses recording", !overlay.isVisible());
  // A new hint may redraw the pill but must not bring a hidden one back.
  overlay.setHotkeyHint("F13");
  check("setHotkeyHint stable", !overlay.isVisible());
  setOverlayPosition(store, OverlayPosition::hidden);
  // The hidden position silences the normal states only. An error still has to appear, or
  // dictation would fail without a word.
  overlay.update(S::error("Whisper model not downloaded"));
  check("error surfaces even when Position == hidden", overlay.isVisible());

  int taps = 0;
  overlay.onTapError = [&taps] { ++taps; };
  overlay.update(S::error("Whisper engine unavailable"));
  // The tap counter is read straight after this call, so the hook has to run within it. Only the
  // disappearance of the pill is waited for.
  overlay._selftestSimulateErrorTap();
  check("error-pill tap fires onTapError", taps == 1);
  wait();
  check("error-pill tap dismisses the pill", !overlay.isVisible());

  // Declared outside the block, so it outlives the observation that counts into it.
  int posted = 0;
  {
    auto observation = NotificationCenter::shared().observe(kOpenDictationSettings, [&posted] { ++posted; });
    // With the hook removed, a tap has to fall back to the notification. If the hook stayed, taps
    // would go up and posted would remain 0.
    overlay.onTapError = nullptr;
    overlay.update(S::error("Whisper model not downloaded"));
    overlay._selftestSimulateErrorTap();
    check("error-pill tap (no hook) posts fallback notification", posted == 1);
  }

  // Each row pairs a raw error text with the message shown for it. The last text contains none of
  // the known words and has to get the general message.
  const std::pair<const char*, const char*> words[] = {
      {"Input Monitoring access needed for the fn key", "Choose another key"},
      {"Whisper model not downloaded", "Download the model"},
      {"microphone permission denied", "Check the microphone"},
      {"accessibility not granted", "Typing not available"},
      {"Whisper engine unavailable", "whisper-cli is missing"},
      {"some totally unexpected failure", "Dictation couldn't start"},
  };
  // Runs parallel to the table above: the loop takes its bound from words and indexes both, so a
  // row added there needs a name at the same place here.
  const char* names[] = {"friendlyError input monitoring",       "friendlyError model/download",
                         "friendlyError microphone/permission", "friendlyError accessibility",
                         "friendlyError engine/whisper",         "friendlyError default fallback"};
  for (std::size_t i = 0; i < std::size(words); ++i)
    check(names[i], friendlyDictationError(words[i].first) == FriendlyError{words[i].second, "Tap to open Settings"});

  if (remembered)
    store.setString(ports::kOverlayPositionKey, *remembered);
  else
    store.remove(ports::kOverlayPositionKey);
  return finish("[dictation-overlay]", c);
}

// ---------------------------------------------------------------------------
// [dictation selftest]: one line of prerequisites.

int runDictationSelfTest(const std::string&) {
  auto coordinator = DictationCoordinator::create(std::make_shared<app::StateFile>(app::makeStateStore()), app::makeDefaultsStore());
  EngineError why;
  // On failure create returns nothing and fills in the reason, which the line below reads only in
  // that case.
  auto recognizer = WhisperCppRecognizer::create(&why);
  auto flag = [](bool b) { return b ? "true" : "false"; };
  // The line's words stay as scripts read them: hasAccessibility is typing
  // with XTest, hasMicrophone the sound server's input.
  writeStderrLine(std::string("[dictation selftest] hasModel=") + flag(coordinator->hasModel()) +
                  " hasAccessibility=" + flag(coordinator->canTypeIntoWindows()) +
                  " hasMicrophone=" + flag(coordinator->hasMicrophone()) +
                  " sttInitError=" + (recognizer ? "nil" : why.description()));
  // A missing prerequisite is reported in the line and not in the exit status.
  return 0;
}

// ---------------------------------------------------------------------------
// [paster selftest]: a paste takes the clipboard for its text and puts back
// what it held. It needs an X server to type on (ctest runs it on Xvfb);
// without one nothing is pasted and it skips. Nobody on that server reads
// the paste, so the clipboard comes back once the paster stops waiting for
// a reader (X11PasteBackend::kRestoreWait): the check waits for it.

int runPasterSelfTest(const std::string&) {
  auto backend = X11PasteBackend::create(std::make_shared<platform::SerialQueue>("murla.selftest.paste.snapshot"));
  // Has to be asked before the clipboard is touched. 77 is the code this test reports as a skip,
  // so a machine without a server does not count as a failure.
  if (!backend->canPostKeys()) {
    writeStderrLine("[paster selftest] SKIP no X server to type on");
    return 77;
  }
  // Paster::paste is called without naming a backend, so this one has to be installed first.
  Paster::install(backend);
  QClipboard* clipboard = QGuiApplication::clipboard();
  // An empty clipboard (a fresh server) gets a text first, so that a restore
  // that only empties it cannot pass.
  if (clipboard->text().isEmpty()) clipboard->setText(QStringLiteral("held before the paster selftest"));
  // Read after the clipboard was given its text, so this is what the restore has to bring back.
  const QString before = clipboard->text();
  const QString pasted = QStringLiteral("hello from paster selftest");
  // Remembers that the pasted text was on the clipboard at some moment. It is there only for a
  // while, so looking at the end would not show it.
  bool taken = false;
  QObject watch;  // ends the connection with this run
  // Once set, the flag stays set when the restore triggers the same signal again with the old
  // text.
  QObject::connect(clipboard, &QClipboard::dataChanged, &watch, [&] { taken = taken || clipboard->text() == pasted; });
  Paster::paste(pasted.toStdString());
  // The paster's own waiting time in seconds plus 20 more for a slow machine. The loop ends
  // earlier once the clipboard is back.
  const double bound = std::chrono::duration<double>(X11PasteBackend::kRestoreWait).count() + 20;
  // Both halves are needed: before the paste starts, the clipboard already equals the old text, so
  // without the flag the wait would succeed at once with nothing tested.
  const bool restored = platform::runMainLoopFor(bound, [&] { return taken && clipboard->text() == before; });
  // Tested before the restore, because a paste that never happened leaves the old text in place
  // and would otherwise be reported as a failed restore.
  if (!taken) {
    writeStderrLine("[paster selftest] FAIL the paste never took the clipboard");
    return 1;
  }
  if (restored) {
    writeStderrLine("[paster selftest] OK clipboard restored");
    return 0;
  }
  writeStderrLine("[paster selftest] FAIL clipboard not restored: " + clipboard->text().toStdString());
  return 1;
}

}  // namespace murla::selftest
