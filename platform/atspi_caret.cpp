#include "platform/atspi_caret.h"

#include "platform/atspi_caret_calls.h"
#include "platform/dispatch.h"
#include "platform/module_loader.h"

#include <cstdlib>
#include <memory>

namespace murla::platform {

struct AtspiCaret::State {
  const AtspiCaretCalls* calls = nullptr;  // null when nothing was loaded
  void* follower = nullptr;
};

namespace {

// An accessibility bus is there to be found without starting anything.
bool busReachable() {
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* a11y = std::getenv("AT_SPI_BUS_ADDRESS");
  return (session && *session) || (a11y && *a11y);
}

using CaretDone = std::function<void(std::optional<ScreenRect>)>;

// Runs on the module's thread, which cannot reach our queues itself.
void answerOnMain(void* context, const ScreenRect* caret) {
  std::unique_ptr<CaretDone> done(static_cast<CaretDone*>(context));
  const std::optional<ScreenRect> answer = caret ? std::optional<ScreenRect>(*caret) : std::nullopt;
  postMain([done = std::move(*done), answer] { done(answer); });
}

}  // namespace

// The module is loaded only with a bus to follow, so a start without one
// maps neither it nor AT-SPI and GObject; a missing module or one from
// another build leaves the follower inactive.
AtspiCaret::AtspiCaret() : state_(new State) {
  if (!busReachable()) return;
  const auto* calls = static_cast<const AtspiCaretCalls*>(loadModule(kAtspiCaretModule, kAtspiCaretEntry).calls);
  if (!calls || calls->version != AtspiCaretCalls::kVersion) return;
  state_->calls = calls;
  state_->follower = calls->start();
}

AtspiCaret& AtspiCaret::shared() {
  static AtspiCaret* caret = new AtspiCaret();  // its thread lives as long as the process
  return *caret;
}

bool AtspiCaret::active() const { return state_->follower && state_->calls->active(state_->follower); }

void AtspiCaret::query(std::chrono::milliseconds timeout, std::function<void(std::optional<ScreenRect>)> done) {
  if (!active()) {
    postMain([done] { done(std::nullopt); });
    return;
  }
  state_->calls->query(state_->follower, static_cast<int>(timeout.count()), &answerOnMain,
                       new CaretDone(std::move(done)));
}

}  // namespace murla::platform
