#include "platform/atspi_caret.h"

#include "platform/atspi_caret_calls.h"
#include "platform/bus_check.h"
#include "platform/dispatch.h"
#include "platform/handed_queue.h"
#include "platform/module_loader.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace murla::platform {

struct AtspiCaret::State {
  mutable std::mutex mutex;
  bool starting = false;                    // main thread only
  const AtspiCaretCalls* calls = nullptr;   // set once the follower has started
  void* follower = nullptr;
};

namespace {

using CaretDone = std::function<void(std::optional<ScreenRect>)>;

// Runs on the module's thread, which cannot reach our queues itself.
void answerOnMain(void* context, const ScreenRect* caret) {
  std::unique_ptr<CaretDone> done(static_cast<CaretDone*>(context));
  const std::optional<ScreenRect> answer = caret ? std::optional<ScreenRect>(*caret) : std::nullopt;
  postMain([done = std::move(*done), answer] { done(answer); });
}

struct StartGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  std::function<void()> onStart;
};
StartGate& startGate() {
  static auto* gate = new StartGate;  // a held start may outlive the test that held it
  return *gate;
}

HandedQueue& startQueue() {
  static auto* held = new HandedQueue();  // kept until exit
  return *held;
}

}  // namespace

AtspiCaret::AtspiCaret() : state_(new State) {}

void AtspiCaret::useStartQueue(std::shared_ptr<SerialQueue> queue) { startQueue().use(std::move(queue)); }

std::shared_ptr<SerialQueue> AtspiCaret::makeStartQueue() {
  // Used once: the thread ends a while after the follower has started.
  return std::make_shared<SerialQueue>("murla.atspi.up");
}

AtspiCaret& AtspiCaret::shared() {
  static AtspiCaret* caret = new AtspiCaret();  // its thread lives as long as the process
  return *caret;
}

// The module is loaded only once the accessibility bus has answered, so a
// start without one maps neither it nor AT-SPI and GObject. Loading it and
// starting its thread take a while (the follower waits for AT-SPI to
// listen): on the queue the program hands in, whose thread ends once idle.
void AtspiCaret::start() {
  MURLA_ASSERT_MAIN_THREAD();
  std::shared_ptr<SerialQueue> starts = startQueue().get();
  if (!starts) throw std::logic_error("the caret follower is asked before its start queue was handed in");
  if (state_->starting) return;
  state_->starting = true;
  State* state = state_;
  BusCheck::whenKnown(BusCheck::Bus::accessibility, [state, starts](const BusAnswer& answer) {
    if (!answer.reachable) return;
    starts->async([state] {
      StartGate& gate = startGate();
      std::function<void()> onStart;
      {
        std::lock_guard lock(gate.mutex);
        onStart = gate.onStart;
      }
      if (onStart) onStart();
      {
        std::unique_lock lock(gate.mutex);
        gate.changed.wait(lock, [&] { return !gate.held; });
      }
      const auto* calls = moduleCalls<AtspiCaretCalls>(kAtspiCaretModule, kAtspiCaretEntry);
      if (!calls) return;  // missing or from another build
      void* follower = calls->start();
      std::lock_guard lock(state->mutex);
      state->calls = calls;
      state->follower = follower;
    });
  });
}

bool AtspiCaret::active() const {
  std::lock_guard lock(state_->mutex);
  return state_->follower && state_->calls->active(state_->follower);
}

void AtspiCaret::query(std::chrono::milliseconds timeout, std::function<void(std::optional<ScreenRect>)> done) {
  start();
  const AtspiCaretCalls* calls;
  void* follower;
  {
    std::lock_guard lock(state_->mutex);
    calls = state_->calls;
    follower = state_->follower;
  }
  if (!follower || !calls->active(follower)) {
    postMain([done] { done(std::nullopt); });
    return;
  }
  calls->query(follower, static_cast<int>(timeout.count()), &answerOnMain, new CaretDone(std::move(done)));
}

void AtspiCaret::_test_onStart(std::function<void()> onStart) {
  StartGate& gate = startGate();
  std::lock_guard lock(gate.mutex);
  gate.onStart = std::move(onStart);
}

void AtspiCaret::_test_holdStart(bool held) {
  StartGate& gate = startGate();
  {
    std::lock_guard lock(gate.mutex);
    gate.held = held;
  }
  gate.changed.notify_all();
}

}  // namespace murla::platform
