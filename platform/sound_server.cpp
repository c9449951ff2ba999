#include "platform/sound_server.h"

#include "platform/module_loader.h"
#include "platform/paths.h"
#include "platform/sound_server_calls.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace murla::platform {

namespace {
// Read by libpulse as properties that replace those the client sets.
constexpr const char* kPropertyOverride = "PULSE_PROP_OVERRIDE";
bool namedHere = false;

using Clock = std::chrono::steady_clock;

std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool isSocket(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Whether a client configuration file names a server or lets the client try
// one on this machine's TCP port.
bool namesAServer(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == ';' || line[start] == '#') continue;
    const auto equals = line.find('=', start);
    if (equals == std::string::npos) continue;
    std::string key = line.substr(start, equals - start);
    key.erase(key.find_last_not_of(" \t") + 1);
    const auto value = line.find_first_not_of(" \t", equals + 1);
    if (value == std::string::npos) continue;
    if (key == "default-server") return true;
    if (key == "auto-connect-localhost")
      for (const char* yes : {"yes", "true", "on", "1"})
        if (line.compare(value, std::strlen(yes), yes) == 0) return true;
  }
  return false;
}

// Whether the server's client library would find anywhere to try: an
// address in the environment, a client configuration that names one, an X
// display (whose root window may name one), or a socket where the library
// looks. Where there is none the answer is known without loading the
// library (it would only be refused), so a start on a machine without a
// sound server loads none of it.
bool anywhereToAsk() {
  if (!envValue("PULSE_SERVER").empty() || !envValue("DISPLAY").empty()) return true;
  const std::string home = homeDir();
  std::vector<std::string> configs = {home + "/.pulse/client.conf", home + "/.config/pulse/client.conf",
                                      "/etc/pulse/client.conf"};
  if (const std::string pinned = envValue("PULSE_CLIENTCONFIG"); !pinned.empty()) configs.insert(configs.begin(), pinned);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/etc/pulse/client.conf.d", error))
    configs.push_back(entry.path().string());
  for (const std::string& config : configs)
    if (namesAServer(config)) return true;
  std::vector<std::string> sockets = {"/run/pulse/native", "/var/run/pulse/native"};
  if (const std::string runtime = envValue("PULSE_RUNTIME_PATH"); !runtime.empty()) sockets.push_back(runtime + "/native");
  if (const std::string runtime = envValue("XDG_RUNTIME_DIR"); !runtime.empty())
    sockets.push_back(runtime + "/pulse/native");
  for (const char* legacy : {"/.config/pulse", "/.pulse"})
    for (const auto& entry : std::filesystem::directory_iterator(home + legacy, error))
      if (entry.path().filename().string().ends_with("-runtime")) sockets.push_back(entry.path().string() + "/native");
  for (const std::string& socket : sockets)
    if (isSocket(socket)) return true;
  return false;
}

SoundServerAnswer askTheServer() {
  if (!anywhereToAsk())
    return {false, 0, {}, "no sound server is running (nothing listens where its clients look)"};
  std::string why;
  const auto* calls = moduleCalls<SoundServerCalls>(kSoundServerModule, kSoundServerEntry, &why);
  if (!calls) return {false, 0, {}, "the sound server's client cannot be loaded: " + why};
  return calls->ask(SoundServer::kPatience);
}

// What the server said last, and the question under way.
struct ServerKnowledge {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<SoundServerAnswer> answer;
  Clock::time_point answeredAt;
  bool asking = false;
  int failures = 0;    // questions that threw instead of answering
  int generation = 0;  // raised when a test forgets what was known
  std::function<SoundServerAnswer()> question = &askTheServer;
  std::vector<std::function<void(const SoundServerAnswer&)>> listeners;  // main thread only
  std::vector<std::function<void(const SoundServerAnswer&)>> preparers;  // under the lock
  std::shared_ptr<SerialQueue> queue;  // handed in by the program

  static ServerKnowledge& shared() {
    static auto* knowledge = new ServerKnowledge();  // asked until the process ends
    return *knowledge;
  }
  // Under the lock.
  void askLocked(Millis notWithin) {
    if (asking || (answer && Clock::now() - answeredAt < notWithin)) return;
    if (!queue) throw std::logic_error("the sound server is asked before its queue was handed in");
    asking = true;
    queue->async([this, ask = question, asked = generation] {
      // A question that throws is no longer under way either, so the next
      // caller asks again instead of waiting on it for ever; whoever waits
      // now hears that it failed.
      struct Unanswered {
        ServerKnowledge& k;
        int asked;
        bool answered = false;
        ~Unanswered() {
          if (answered) return;
          {
            std::lock_guard lock(k.mutex);
            if (asked != k.generation) return;
            k.asking = false;
            ++k.failures;
          }
          k.answered.notify_all();
        }
      } unanswered{*this, asked};
      SoundServerAnswer got = ask();
      std::vector<std::function<void(const SoundServerAnswer&)>> steps;
      {
        std::lock_guard lock(mutex);
        steps = preparers;
      }
      for (const auto& step : steps) step(got);
      unanswered.answered = true;
      {
        std::lock_guard lock(mutex);
        if (asked != generation) return;  // forgotten meanwhile
        answer = got;
        answeredAt = Clock::now();
        asking = false;
      }
      answered.notify_all();
      postMain([this, got] {
        const auto hearing = listeners;  // a listener may add another
        for (const auto& listener : hearing) listener(got);
      });
    });
  }
};

}  // namespace

void SoundServer::useQueue(std::shared_ptr<SerialQueue> queue) {
  ServerKnowledge& k = ServerKnowledge::shared();
  std::shared_ptr<SerialQueue> previous;
  {
    std::lock_guard lock(k.mutex);
    previous = std::exchange(k.queue, std::move(queue));
  }
  // Destroyed outside the lock: its thread finishes a question first, and
  // that takes the lock.
  previous.reset();
}

std::shared_ptr<SerialQueue> SoundServer::makeQueue() {
  // Questions are rare: the thread ends a while after each.
  return std::make_shared<SerialQueue>("murla.sound.server");
}

std::optional<SoundServerAnswer> SoundServer::known() {
  ServerKnowledge& k = ServerKnowledge::shared();
  std::lock_guard lock(k.mutex);
  return k.answer;
}

void SoundServer::ask(Millis notWithin) {
  ServerKnowledge& k = ServerKnowledge::shared();
  std::lock_guard lock(k.mutex);
  k.askLocked(notWithin);
}

std::optional<SoundServerAnswer> SoundServer::await(Millis maxWait, Millis notWithin) {
  ServerKnowledge& k = ServerKnowledge::shared();
  const auto until = Clock::now() + maxWait;
  std::unique_lock lock(k.mutex);
  const int failuresBefore = k.failures;
  k.askLocked(notWithin);
  while (k.asking || !k.answer) {
    if (k.failures != failuresBefore) break;  // the question threw: no answer comes
    if (!k.asking) k.askLocked(Millis(0));  // forgotten meanwhile: asked anew
    if (k.answered.wait_until(lock, until) == std::cv_status::timeout) break;
  }
  if (k.failures != failuresBefore || k.asking || !k.answer) return std::nullopt;
  return k.answer;
}

void SoundServer::listen(std::function<void(const SoundServerAnswer&)> listener) {
  ServerKnowledge::shared().listeners.push_back(std::move(listener));
}

void SoundServer::prepareAnswers(std::function<void(const SoundServerAnswer&)> step) {
  ServerKnowledge& k = ServerKnowledge::shared();
  std::lock_guard lock(k.mutex);
  k.preparers.push_back(std::move(step));
}

void SoundServer::_test_setQuestion(std::function<SoundServerAnswer()> question) {
  ServerKnowledge& k = ServerKnowledge::shared();
  {
    std::lock_guard lock(k.mutex);
    k.question = question ? std::move(question) : &askTheServer;
    k.answer.reset();
    k.asking = false;
    ++k.generation;
  }
  k.answered.notify_all();  // whoever waits asks anew
}

void nameSoundStreams(const char* name, const char* iconName) {
  if (std::getenv(kPropertyOverride)) return;
  const std::string properties =
      std::string("application.name='") + name + "' application.icon_name='" + iconName + "'";
  namedHere = ::setenv(kPropertyOverride, properties.c_str(), 0) == 0;
}

bool childKeepsEnvironmentEntry(const char* name) { return !(namedHere && std::string(name) == kPropertyOverride); }

}  // namespace murla::platform
