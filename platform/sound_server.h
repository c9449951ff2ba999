#pragma once
// Whether a sound server (PulseAudio, or PipeWire through its PulseAudio
// socket) is there to play into and record from.
//
// The server itself is asked: its client library connects wherever it
// would for any program (PULSE_SERVER, client.conf, the X11 root window,
// the runtime folder's socket, the system-wide one), never starting a
// server of its own, and lists the outputs. That runs on a queue of its own
// with a short time-out (a server that accepts and never answers must not
// hold anyone up), and the answer is kept. No answer is final: callers ask
// again, at most once every few seconds, so a server started after the
// service is found. Where the client library would find nowhere at all to
// try, the answer is known without loading it.

#include "platform/dispatch.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murla::platform {

struct SoundServerAnswer {
  bool reachable = false;  // a server answered
  int outputs = 0;         // its output devices (sinks)
  std::string server;      // where it answered, as its client library names it
  std::string cause;       // why nothing can be played there, when nothing can
  bool playable() const { return reachable && outputs > 0; }
};

class SoundServer {
 public:
  // How long one question may take before it counts as unanswered.
  static constexpr Millis kPatience{1500};
  // A question is not put again sooner than this after the last answer.
  static constexpr Millis kAskAgainAfter{3000};

  // The queue the questions are put on, made by makeQueue() and handed in
  // by the program before anything asks (asking without one is a
  // programming error and throws std::logic_error). Any thread.
  static void useQueue(std::shared_ptr<SerialQueue> queue);
  // A queue with a thread only while a question runs.
  static std::shared_ptr<SerialQueue> makeQueue();

  // The last answer; nothing before the first. Any thread; never waits.
  static std::optional<SoundServerAnswer> known();
  // Puts the question on the sound server's queue, unless one is under way
  // or the last answer is younger than `notWithin`. Any thread; never waits.
  static void ask(Millis notWithin = kAskAgainAfter);
  // An answer no older than `notWithin`, asking first when there is none;
  // nothing when none comes within `maxWait` or the question threw (a later
  // call asks again). Blocks: never on the main queue.
  static std::optional<SoundServerAnswer> await(Millis maxWait, Millis notWithin = kAskAgainAfter);
  // `listener` hears every answer, on the main queue, for the rest of the
  // process. Main thread.
  static void listen(std::function<void(const SoundServerAnswer&)> listener);
  // `step` runs on the sound server's queue with every answer from now on,
  // before anyone can know it (known(), await(), the listeners): what the
  // answer's users will need at once (the output's module) is loaded there,
  // so that the main queue never loads it. Any thread.
  static void prepareAnswers(std::function<void(const SoundServerAnswer&)> step);

  // Tests: the question put in place of the real one (null: the real one
  // again); what was known is forgotten (an answer still coming is dropped).
  static void _test_setQuestion(std::function<SoundServerAnswer()> question);
};

// Names the sound streams this process opens: the sound server lists them as
// `name` with the icon `iconName` (Qt's own client would call itself
// "QtPulseAudio:<pid>"). The name rides on the environment the server's
// client library reads when it connects, so this runs before any thread
// exists. A name the user set for the program is kept. The programs this
// process starts do not take it.
void nameSoundStreams(const char* name, const char* iconName);
// Whether a child may keep the environment variable `entry` ("NAME=value"):
// false for the name set above.
bool childKeepsEnvironmentEntry(const char* name);

}  // namespace murla::platform
