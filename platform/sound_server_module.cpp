// The question whether a sound server is there, asked of the server itself
// through its client library (libpulse; PipeWire answers the same
// protocol): connect as any client would, list the outputs, disconnect. A
// module of its own, loaded by platform/sound_server.cpp on the first
// question, so that a start that asks nothing loads nothing.
//
// The client library finds the server where it finds it for every program
// (PULSE_SERVER, client.conf's default-server, the X11 root window, the
// runtime folder's socket, the system-wide one). It is told never to start
// one, so a home without a server stays without one.

#include "platform/sound_server_calls.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

namespace murla::platform {

namespace {

// Asks on a main loop of the caller's own thread, connection and listing
// both bounded by `patience`.
SoundServerAnswer askServer(Millis patience) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + patience;
  SoundServerAnswer answer;
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) {
    answer.cause = "the sound server's client could not be set up";
    return answer;
  }
  // Runs the loop until `done` holds; false when the time ran out first.
  const auto runUntil = [&](const std::function<bool()>& done) {
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      if (pa_mainloop_prepare(loop, static_cast<int>(std::min<long long>(left, 1000000))) < 0 ||
          pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
        return done();
    }
    return true;
  };
  const std::string seconds = std::to_string(patience.count() / 1000) + "." + std::to_string(patience.count() % 1000 / 100);
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Murla");
  if (!context) {
    answer.cause = "the sound server's client could not be set up";
  } else if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    answer.cause = "no sound server is running (" + std::string(pa_strerror(pa_context_errno(context))) + ")";
  } else {
    const bool settled = runUntil([context] {
      const pa_context_state_t state = pa_context_get_state(context);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (pa_context_get_state(context) == PA_CONTEXT_READY) {
      answer.reachable = true;
      if (const char* server = pa_context_get_server(context)) answer.server = server;
      struct Listing {
        int sinks = 0;
        bool done = false;
      } listing;
      pa_operation* op = pa_context_get_sink_info_list(
          context,
          [](pa_context*, const pa_sink_info* info, int last, void* data) {
            auto* l = static_cast<Listing*>(data);
            if (last)
              l->done = true;
            else if (info)
              ++l->sinks;
          },
          &listing);
      if (op) {
        if (!runUntil([&] { return listing.done; })) pa_operation_cancel(op);
        pa_operation_unref(op);
      }
      answer.outputs = listing.sinks;
      if (!listing.done)
        answer.cause = "the sound server did not list its outputs within " + seconds + " s";
      else if (listing.sinks == 0)
        answer.cause = "the sound server has no output device";
    } else if (!settled) {
      answer.cause = "the sound server did not answer within " + seconds + " s";
    } else {
      const int error = pa_context_errno(context);
      answer.cause = error == PA_ERR_CONNECTIONREFUSED || error == PA_ERR_NOENTITY || error == PA_ERR_INVALIDSERVER
                         ? "no sound server is running (" + std::string(pa_strerror(error)) + ")"
                         : "the sound server refused the connection (" + std::string(pa_strerror(error)) + ")";
    }
    pa_context_disconnect(context);
  }
  if (context) pa_context_unref(context);
  pa_mainloop_free(loop);
  return answer;
}

}  // namespace

}  // namespace murla::platform

extern "C" __attribute__((visibility("default"))) const void* murla_sound_server_calls() {
  static const murla::platform::SoundServerCalls calls{murla::platform::SoundServerCalls::kVersion,
                                                       &murla::platform::askServer};
  return &calls;
}
