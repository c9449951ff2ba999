// The caret follower over AT-SPI: a module of its own, loaded by
// platform/atspi_caret.cpp only once the accessibility bus has answered, so
// that libatspi, GObject and libffi (and GObject's load-time type
// registration) cost a start nothing.

#include "platform/atspi_caret_calls.h"

#include <atspi/atspi.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace murla::platform {

namespace {

struct Follower {
  std::mutex m;                     // guards context and listening while the thread starts
  GMainContext* context = nullptr;  // the follower thread's; set once it runs
  bool listening = false;
  AtspiAccessible* focused = nullptr;  // on the follower thread only
  AtspiEventListener* listener = nullptr;
};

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
  auto* follower = static_cast<Follower*>(data);
  if (!event->source || event->detail1 != 1 || isOurs(event->source)) return;
  if (follower->focused) g_object_unref(follower->focused);
  follower->focused = static_cast<AtspiAccessible*>(g_object_ref(event->source));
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

void* start() {
  auto* follower = new Follower;  // its thread lives as long as the process
  // Shared with the thread: a start slower than the wait below must not
  // leave it signalling through this call's finished frame.
  struct Start {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
  };
  auto begun = std::make_shared<Start>();
  // The follower runs AT-SPI's own main loop.
  std::thread([follower, begun] {
    pthread_setname_np(pthread_self(), "murla.atspi");
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    bool listening = false;
    // atspi_init() answers 2 when it found no accessibility bus; handing
    // its main context over then makes libdbus abort on the missing
    // connection, so nothing more is asked of AT-SPI.
    if (atspi_init() == 0) {
      atspi_set_main_context(context);
      atspi_set_timeout(250, -1);
      follower->listener = atspi_event_listener_new(&onFocus, follower, nullptr);
      listening =
          atspi_event_listener_register(follower->listener, "object:state-changed:focused", nullptr) != FALSE;
    }
    {
      std::lock_guard lock(follower->m);
      follower->context = context;
      follower->listening = listening;
    }
    {
      std::lock_guard lock(begun->m);
      begun->ready = true;
    }
    begun->cv.notify_one();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);
  }).detach();
  std::unique_lock lock(begun->m);
  begun->cv.wait_for(lock, std::chrono::seconds(2), [&] { return begun->ready; });
  return follower;
}

// The context once the thread listens; null before that or when it cannot.
GMainContext* listeningContext(Follower* follower) {
  std::lock_guard lock(follower->m);
  return follower->listening ? follower->context : nullptr;
}

bool active(void* follower) { return listeningContext(static_cast<Follower*>(follower)) != nullptr; }

void query(void* follower, int timeoutMs, void (*answer)(void* context, const ScreenRect* caret), void* context) {
  auto* f = static_cast<Follower*>(follower);
  GMainContext* loop = listeningContext(f);
  if (!loop) {
    answer(context, nullptr);
    return;
  }
  struct Call {
    Follower* follower;
    int timeoutMs;
    void (*answer)(void*, const ScreenRect*);
    void* context;
  };
  g_main_context_invoke(
      loop,
      [](gpointer data) -> gboolean {
        std::unique_ptr<Call> c(static_cast<Call*>(data));
        atspi_set_timeout(c->timeoutMs, -1);
        const std::optional<ScreenRect> caret = caretOf(c->follower->focused);
        c->answer(c->context, caret ? &*caret : nullptr);
        return G_SOURCE_REMOVE;
      },
      new Call{f, timeoutMs, answer, context});
}

}  // namespace

}  // namespace murla::platform

extern "C" __attribute__((visibility("default"))) const void* murla_atspi_caret_calls() {
  namespace p = murla::platform;
  static const p::AtspiCaretCalls calls{p::AtspiCaretCalls::kVersion, &p::start, &p::active, &p::query};
  return &calls;
}
