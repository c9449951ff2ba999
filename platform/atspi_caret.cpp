#include "platform/atspi_caret.h"

#include "platform/dispatch.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>
#include <unistd.h>

namespace murla::platform {

struct AtspiCaret::State {
  GMainContext* context = nullptr;  // the follower thread's
  bool active = false;
  AtspiAccessible* focused = nullptr;  // on the follower thread only
  AtspiEventListener* listener = nullptr;
};

namespace {

bool isOurs(AtspiAccessible* accessible) {
  GError* error = nullptr;
  const guint pid = atspi_accessible_get_process_id(accessible, &error);
  if (error) {
    g_error_free(error);
    return true;  // unknown: better not asked
  }
  return pid == static_cast<guint>(::getpid());
}

void onFocus(AtspiEvent* event, void* data) {
  auto* state = static_cast<AtspiCaret::State*>(data);
  if (!event->source || event->detail1 != 1 || isOurs(event->source)) return;
  if (state->focused) g_object_unref(state->focused);
  state->focused = static_cast<AtspiAccessible*>(g_object_ref(event->source));
}

std::optional<ScreenRect> caretOf(AtspiAccessible* accessible) {
  if (!accessible) return std::nullopt;
  AtspiText* text = atspi_accessible_get_text_iface(accessible);
  if (!text) return std::nullopt;
  std::optional<ScreenRect> out;
  GError* error = nullptr;
  gint offset = atspi_text_get_caret_offset(text, &error);
  const gint count = error ? 0 : atspi_text_get_character_count(text, &error);
  // A caret after the last character has no character of its own: it sits
  // at the right edge of the one before.
  const bool atEnd = !error && count > 0 && offset >= count;
  if (atEnd) offset = count - 1;
  if (!error && offset >= 0 && offset < std::max(count, 1)) {
    AtspiRect* r = atspi_text_get_character_extents(text, offset, ATSPI_COORD_TYPE_SCREEN, &error);
    if (!error && r && (r->width > 0 || r->height > 0))
      out = ScreenRect{atEnd ? r->x + r->width : r->x, r->y, atEnd ? 1 : r->width, r->height};
    if (r) g_free(r);
  }
  if (error) g_error_free(error);
  g_object_unref(text);
  return out;
}

// An accessibility bus is there to be found without starting anything.
bool busReachable() {
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* a11y = std::getenv("AT_SPI_BUS_ADDRESS");
  return (session && *session) || (a11y && *a11y);
}

}  // namespace

AtspiCaret::AtspiCaret() : state_(new State) {
  if (!busReachable()) return;
  // Shared with the thread: a start slower than the wait below must not
  // leave it signalling through this constructor's finished frame.
  struct Start {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
  };
  auto start = std::make_shared<Start>();
  // The follower runs AT-SPI's own main loop for the life of the process.
  std::thread([this, start] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    const bool ok = atspi_init() >= 0;
    if (ok) {
      atspi_set_main_context(context);
      atspi_set_timeout(250, -1);
      state_->listener = atspi_event_listener_new(&onFocus, state_, nullptr);
      state_->active =
          atspi_event_listener_register(state_->listener, "object:state-changed:focused", nullptr) != FALSE;
    }
    {
      std::lock_guard lock(start->m);
      state_->context = context;
      start->ready = true;
    }
    start->cv.notify_one();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);
  }).detach();
  std::unique_lock lock(start->m);
  start->cv.wait_for(lock, std::chrono::seconds(2), [&] { return start->ready; });
}

AtspiCaret& AtspiCaret::shared() {
  static AtspiCaret* caret = new AtspiCaret();  // its thread lives as long as the process
  return *caret;
}

bool AtspiCaret::active() const { return state_->context && state_->active; }

void AtspiCaret::query(std::chrono::milliseconds timeout, std::function<void(std::optional<ScreenRect>)> done) {
  if (!active()) {
    postMain([done] { done(std::nullopt); });
    return;
  }
  struct Call {
    State* state;
    int timeoutMs;
    std::function<void(std::optional<ScreenRect>)> done;
  };
  auto* call = new Call{state_, static_cast<int>(timeout.count()), std::move(done)};
  g_main_context_invoke(
      state_->context,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        atspi_set_timeout(c->timeoutMs, -1);
        const std::optional<ScreenRect> caret = caretOf(c->state->focused);
        postMain([done = std::move(c->done), caret] { done(caret); });
        delete c;
        return G_SOURCE_REMOVE;
      },
      call);
}

}  // namespace murla::platform
