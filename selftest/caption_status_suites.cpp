// Suites of what the caption panel shows besides the karaoke text: the
// history pill with its "+N new" badge, and the narration status behind the
// placeholder and spinner, with the audio queue's pause reports.
#include "app/composition/composition_root.h"
#include "app/composition/coordinator_assembly.h"
#include "captions/caption_window.h"
#include "captions/model/caption_panel_model.h"
#include "captions/model/caption_status.h"
#include "core/check_recorder.h"
#include "core/ids.h"
#include "playback/audio_queue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murla::selftest {

namespace {

// The parameter types turn a plain literal or nullopt into an optional string, so each check can
// state either a label or the absence of one.
bool sameText(const std::optional<std::string>& got, const std::optional<std::string>& want) { return got == want; }

// A chunk whose file does not exist; nothing is written for it.
AudioChunk dummyChunk() {
  AudioChunk c;
  // The address and the message id are new on each call, so several chunks made for one queue are
  // distinct from each other.
  c.url = "/nonexistent/" + ids::uuid() + ".wav";
  c.text = "x";
  c.title = "t";
  c.artist = "a";
  c.sessionId = "selftest-status";
  c.messageId = ids::uuid();
  c.ephemeral = true;
  return c;
}

}  // namespace

// ---------------------------------------------------------------- caption-badge

int runCaptionHistoryBadgeSelfTest(const std::string&) {
  Counts c;
  const std::string tag = "[caption-badge]";
  const auto check = Recorder::passFail(c, tag);
  using F = LiveIndicatorFormat;

  // No value means that the pill is not shown at all, which is different from a pill with empty
  // text.
  check("idle pill hidden", sameText(F::pillLabel(LiveIndicator::idle()), std::nullopt));
  check("live pill label", sameText(F::pillLabel(LiveIndicator::live()), "LIVE"));
  check("history pill label", sameText(F::pillLabel(LiveIndicator::history(2, 10)), "\u2190 2 / 10"));
  check("history pill at 1/1", sameText(F::pillLabel(LiveIndicator::history(1, 1)), "\u2190 1 / 1"));
  // The badge appears from 1 upwards; zero and negative counts both hide it, so a caller need not
  // clamp the count first.
  check("badge hidden at 0", sameText(F::newBadgeLabel(0), std::nullopt));
  check("badge hidden negative", sameText(F::newBadgeLabel(-1), std::nullopt));
  check("badge at 3", sameText(F::newBadgeLabel(3), "+3 new"));
  check("badge at 1", sameText(F::newBadgeLabel(1), "+1 new"));

  CaptionPanelModel model;
  check("model defaults to idle", model.liveIndicator() == LiveIndicator::idle());
  check("model defaults newLiveCount=0", model.newLiveCount() == 0);
  check("idle formatter null", !F::pillLabel(model.liveIndicator()).has_value());

  // The coordinator passes each history state on to the caption window it
  // was given; read back through that window's model.
  {
    // Declared before the parts and the coordinator, so it is destroyed after both of them.
    const app::ServiceQueues queues;  // this run's own, ended with it
    app::CoordinatorParts parts = app::composeCoordinatorParts(queues);
    // The window is fetched before the parts are moved into the coordinator. The shared pointer
    // then keeps it reachable here, and a captions object of another type gives null, which ends
    // the suite because the remaining checks all read the window.
    const auto window = std::dynamic_pointer_cast<CaptionWindow>(parts.captions);
    if (!window) {
      check("coordinator has a caption window", false);
      return finish(tag, c);
    }
    auto coordinator = app::composeCoordinator("/tmp/tts-caption-badge-selftest.sock", std::move(parts));
    const CaptionPanelModel& shown = window->viewModel();
    using Cursor = HistoryCursor;

    // Where a step's outcome is also the window's default, the window is put
    // in another state first (and seen there), so that only the step can
    // bring it back.
    window->showLiveIndicator(Cursor::history(1, 3));
    bool before = shown.liveIndicator() == LiveIndicator::history(1, 3);
    coordinator->applyHistoryState(MessageHistoryQueueState{Cursor::idle(), 0});
    check("bridge idle keeps pill hidden", before && shown.liveIndicator() == LiveIndicator::idle());
    // The badge is raised to 3 and seen there before the live state arrives with a count of 0.
    // Without this, a step that left the badge alone would pass too.
    window->showNewLiveCount(3);
    before = shown.newLiveCount() == 3;
    coordinator->applyHistoryState(MessageHistoryQueueState{Cursor::live(), 0});
    check("bridge live flips pill", shown.liveIndicator() == LiveIndicator::live());
    check("bridge live clears badge", before && shown.newLiveCount() == 0);
    // One history state carries two things: the cursor, position 4 of 7, which becomes the pill,
    // and the count 2, which becomes the badge. Both must reach the window from this single call.
    coordinator->applyHistoryState(MessageHistoryQueueState{Cursor::history(4, 7), 2});
    check("bridge history flips pill", shown.liveIndicator() == LiveIndicator::history(4, 7));
    check("bridge history surfaces badge", shown.newLiveCount() == 2);
    check("bridge formatter renders", sameText(F::pillLabel(shown.liveIndicator()), "\u2190 4 / 7") &&
                                          sameText(F::newBadgeLabel(shown.newLiveCount()), "+2 new"));
    // A different count, 5, is set straight on the window, so the zero seen afterwards has to come
    // from the return to live.
    window->showNewLiveCount(5);
    before = shown.newLiveCount() == 5;
    coordinator->applyHistoryState(MessageHistoryQueueState{Cursor::live(), 0});
    check("return to live clears badge", before && shown.newLiveCount() == 0);
  }

  return finish(tag, c);
}

// ---------------------------------------------------------------- narration-status

int runNarrationStatusSelfTest(const std::string&) {
  Counts c;
  const std::string tag = "[narration-status]";
  const auto check = Recorder::passFail(c, tag);
  using F = NarrationStatusFormat;
  using N = NarrationStatus;

  struct Row {
    const char* name;
    N status;
    // No value is the expected result for a status that shows no placeholder, as in the playing
    // row.
    std::optional<std::string> placeholder;
  };
  const Row rows[] = {
      {"idle placeholder", N::idle(), "Waiting for narration\u2026"},
      {"connecting placeholder", N::connecting(), "Connecting to session\u2026"},
      {"warming placeholder", N::warming(), "Warming up voice\u2026"},
      {"synthesizing placeholder", N::synthesizing(), "Synthesizing\u2026"},
      {"playing placeholder is nil (karaoke owns the body)", N::playing(), std::nullopt},
      {"paused zero placeholder", N::paused(0), "Paused"},
      {"paused negative clamps to Paused", N::paused(-3), "Paused"},
      {"paused with queue placeholder", N::paused(3), "Paused \u00b7 3 queued"},
      {"paused with single queued", N::paused(1), "Paused \u00b7 1 queued"},
  };
  // Paused depths show the clamp: 0 and -3 both read plain "Paused", and the queued part is added
  // from 1 upwards.
  for (const Row& r : rows) check(r.name, F::placeholder(r.status) == r.placeholder);
  check("connecting spins", F::showsSpinner(N::connecting()));
  check("warming spins", F::showsSpinner(N::warming()));
  check("synthesizing spins", F::showsSpinner(N::synthesizing()));
  check("idle does not spin", !F::showsSpinner(N::idle()));
  check("playing does not spin", !F::showsSpinner(N::playing()));
  // A paused status does not spin even with chunks waiting; the spinner belongs to the three
  // states in which work is under way.
  check("paused does not spin", !F::showsSpinner(N::paused(2)));

  CaptionPanelModel model;
  check("model defaults to idle status", model.status() == N::idle());

  // The caption window that the coordinator owns passes statuses through to
  // its model, payload included.
  CaptionWindow window(app::makeDefaultsStore());
  window.setStatus(N::synthesizing());
  check("setStatus drives the model", window.viewModel().status() == N::synthesizing());
  window.setStatus(N::paused(5));
  check("setStatus carries paused payload", window.viewModel().status() == N::paused(5));

  auto queue = AudioQueue::create();
  std::vector<std::int64_t> pausedDepths;
  int resumed = 0;
  // Both callbacks are set before the first setPaused, because pausing itself already makes a
  // report that the next check expects.
  queue->onPaused = [&](std::int64_t depth) { pausedDepths.push_back(depth); };
  queue->onResumed = [&] { ++resumed; };
  queue->setPaused(true);
  // Pausing reports at once, even though the queue is empty: the first entry is a depth of 0.
  check("pause fires onPaused with empty depth", pausedDepths == std::vector<std::int64_t>{0});
  for (int i = 0; i < 3; ++i) queue->enqueue(dummyChunk());
  // Each enqueue during the pause reports the new depth, so the three chunks add 1, 2 and 3 to the
  // 0 from the pause. The list keeps the order and would also show a repeated or missing report.
  check("enqueue-while-paused reports growing depth", pausedDepths == std::vector<std::int64_t>{0, 1, 2, 3});
  queue->setPaused(false);
  check("resume fires onResumed", resumed == 1);
  // Drops whatever is still queued, so that no dummy chunk outlives the checks in the queue.
  queue->clear();

  return finish(tag, c);
}

}  // namespace murla::selftest
