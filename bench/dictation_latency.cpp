// Dictation, release to text: F13 typed with XTest starts a recording of a
// microphone that hears the spoken fixture (tests/audio/with-mic.sh), F13
// again ends it, the stand-in recogniser (companion/stand-ins/whisper-cli)
// recognises it, and the text is pasted into a window of another program
// (murla-paste-target) on an X server of the run's own (tests/with-x11.sh).
// Measured from the release to the text in that window, less the
// recogniser's own run (its start and end stamped by the stand-in itself):
// what the program adds around the recogniser. Beside it, the floor of the
// same rounds: the same window's text after a paste alone.
//
// The stand-in runs on the system's interpreter (/usr/bin/python3, or the
// one given; "PATH" leaves the PATH's python3): a version manager's shim
// first on the PATH would add its own start to every run, which belongs to
// neither the program nor the recogniser. The interpreter's own start
// (before the stand-in's first stamp, so counted in the figure) is shown.
//
//   build/bench/bench_dictation_latency [runs=15] [interpreter=/usr/bin/python3]
//   (it runs itself inside with-mic.sh and with-x11.sh)
#include "app/composition/composition_root.h"
#include "bench/goal.h"
#include "app/coordinator/state_file.h"
#include "dictation/model/dictation_coordinator.h"
#include "dictation/model/input_sinks.h"
#include "dictation/x11_paste_backend.h"
#include "platform/dispatch.h"

#include <QApplication>
#include <QFile>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/dictation/paste_target_client.h"

#include "tests/x11_test_client.h"  // Xlib: after Qt's headers

extern char** environ;

using namespace murla;
using namespace murla::dictation;
using keys::Binding;
using keys::FunctionKey;
using keys::HotkeyConfig;
using keys::Mode;

namespace {

using Clock = std::chrono::steady_clock;

// Goal: the text is in the window within 60 ms of the recogniser's own run.
constexpr double kOverRecognizerGoalMs = 60;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs this program again inside a microphone that hears the fixture and
// an X server of its own, unless it is there already.
void enterTheRoom(char** argv) {
  if (std::getenv("BENCH_DICTATION_ROOM")) return;
  ::setenv("BENCH_DICTATION_ROOM", "1", 1);
  ::setenv("MIC_SIGNAL", "speech", 1);
  const std::string root = MURLA_SOURCE_DIR;
  const std::string mic = root + "/tests/audio/with-mic.sh", x11 = root + "/tests/with-x11.sh";
  std::vector<char*> args{const_cast<char*>(mic.c_str()), const_cast<char*>("--"), const_cast<char*>(x11.c_str()),
                          const_cast<char*>("--")};
  for (char** a = argv; *a; ++a) args.push_back(*a);
  args.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(mic.c_str(), args.data());
  std::perror("with-mic.sh");
  std::exit(1);
}

// The stand-in's shebang asks the PATH for python3: a folder of the run's
// own holding the chosen interpreter under that name comes first.
bool interpreterFirst(const std::string& interpreter, const std::string& folder) {
  std::filesystem::create_directories(folder);
  std::error_code ec;
  std::filesystem::remove(folder + "/python3", ec);
  std::filesystem::create_symlink(interpreter, folder + "/python3", ec);
  if (ec) return false;
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (folder + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  return true;
}

// ms for the stand-in's interpreter (python3 on the PATH) to start and end
// with nothing to do.
double interpreterStart() {
  const auto t = Clock::now();
  std::vector<char*> args{const_cast<char*>("python3"), const_cast<char*>("-c"), const_cast<char*>(""), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "python3", nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ms(Clock::now() - t);
}

// The stand-in's last run in ms, from its own stamps on the monotonic clock.
double lastRecognizerRun(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QList<QByteArray> parts = f.readAll().trimmed().split('\n').back().split(' ');
  return parts.size() == 2 ? (parts[1].toDouble() - parts[0].toDouble()) * 1000 : -1;
}

// The other program's window; ended before the run leaves.
std::unique_ptr<test_support::PasteTarget> target;

[[noreturn]] void leave(int status) {
  target.reset();
  std::fflush(nullptr);
  std::_Exit(status);
}

int fail(const char* what) {
  std::printf("FAILED: %s\n", what);
  leave(1);
}

}  // namespace

int main(int argc, char** argv) {
  enterTheRoom(argv);
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const std::string tmp = std::filesystem::temp_directory_path().string();
  ::setenv("TTS_WHISPER_CLI", (std::string(MURLA_SOURCE_DIR) + "/companion/stand-ins/whisper-cli").c_str(), 0);
  ::setenv("TTS_WHISPER_MODEL", (std::string(MURLA_SOURCE_DIR) + "/tasks/fixtures/dictation/ggml-fixture.bin").c_str(),
           0);
  const QString times = QString::fromStdString(tmp + "/bench-dictation-times");
  ::setenv("MURLA_WHISPER_STANDIN_TIMES", times.toLocal8Bit().constData(), 1);
  const std::string interpreter = argc > 2 ? argv[2] : "/usr/bin/python3";
  if (interpreter != "PATH" && !interpreterFirst(interpreter, tmp + "/bench-dictation-bin"))
    return fail("cannot put the interpreter first on the PATH");
  std::printf("the stand-in recogniser's interpreter: %s\n",
              interpreter == "PATH" ? "python3 as the PATH finds it" : interpreter.c_str());

  auto* app = new QApplication(argc, argv);  // never deleted: the service's own is not either
  murla::app::handOutProcessQueues(*new murla::app::ProcessQueues());  // kept, as the program keeps its own
  (void)app;
  if (QGuiApplication::platformName() != "xcb") return fail("needs an X server");
  test_support::X11TestClient keys;
  if (!keys.ok()) return fail("cannot open the display");
  const unsigned f13 = keys.codeNamed("FK13");
  if (f13 == 0) return fail("the keymap has no FK13");
  Paster::install(X11PasteBackend::create(std::make_shared<platform::SerialQueue>("murla.bench.paste.snapshot")));
  // The program's defaults store, as the composition root hands it out.
  const std::shared_ptr<ports::DefaultsStore> defaults = app::makeDefaultsStore();
  HotkeyConfig{Binding::function(FunctionKey::f13), Mode::toggle}.save(*defaults, HotkeyConfig::dictationStorageKey);
  auto dictation = DictationCoordinator::create(std::make_shared<app::StateFile>(app::makeStateStore()), defaults);
  bool error = false;
  dictation->onStateChange = [&](const ports::DictationState& s) {
    if (s.kind == ports::DictationState::Kind::error) {
      std::printf("dictation error: %s\n", s.message.c_str());
      error = true;
    }
  };
  dictation->start();
  if (!dictation->state().isIdle()) return fail("dictation did not start");
  target = std::make_unique<test_support::PasteTarget>("Gedit", "plain");
  if (!target->ready()) return fail("the paste target did not take the keyboard");

  std::vector<double> overhead, recognizer, wall, floor, bareStart;
  QString expected;
  for (int run = 0; run <= runs; ++run) {  // run 0 warms the files, the queues and the window
    keys.keycode(f13, true);
    keys.keycode(f13, false);
    if (!platform::runMainLoopFor(60, [&] { return dictation->state().isRecording(); }))
      return fail("the recording did not start");
    platform::runMainLoopFor(1.2);  // a little more than the spoken phrase
    keys.keycode(f13, true);
    const Clock::time_point released = Clock::now();
    keys.keycode(f13, false);
    expected += "Hello world.";
    if (target->waitFor(expected) != expected) return fail("the text did not arrive");
    const double total = ms(Clock::now() - released);
    const double own = lastRecognizerRun(times);
    if (own < 0) return fail("the recogniser's stamps are missing");
    if (!platform::runMainLoopFor(60, [&] { return dictation->state().isIdle(); }))
      return fail("dictation did not return to idle");

    // The floor: a paste alone into the same window.
    const Clock::time_point pasted = Clock::now();
    Paster::paste(" ");
    expected += " ";
    if (target->waitFor(expected) != expected) return fail("the paste did not arrive");
    const double pasteMs = ms(Clock::now() - pasted);
    const double start = interpreterStart();
    if (run == 0) continue;
    overhead.push_back(total - own);
    recognizer.push_back(own);
    wall.push_back(total);
    floor.push_back(pasteMs);
    bareStart.push_back(start);
    std::printf("  run %2d: release to text %6.1f ms, the recogniser's own run %6.1f ms, the rest %5.1f ms; "
                "a paste alone %5.1f ms\n",
                run, total, own, total - own, pasteMs);
    std::fflush(stdout);
  }
  if (error) return fail("dictation reported an error");
  using bench::median;
  const auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  std::printf("%d runs: release to text %.1f ms (median), of it the recogniser's own run %.1f ms; the "
              "interpreter's bare start %.1f ms (median, counted in the rest)\n",
              runs, median(wall), median(recognizer), median(bareStart));
  std::printf("release to text beyond the recogniser's run: median %.1f ms, worst %.1f ms; floor (a paste alone into "
              "the same window): median %.1f ms, worst %.1f ms\n",
              median(overhead), worst(overhead), median(floor), worst(floor));
  bench::Goals goals;
  goals.under("release to text beyond the recogniser's run", median(overhead), kOverRecognizerGoalMs, "ms",
              {"paste alone", median(floor)});
  leave(goals.exitStatus());
}
