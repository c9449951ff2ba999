#include "app/legacy_modes.h"

#include "app/composition/composition_root.h"
#include "captions/caption_window.h"
#include "core/ipc_server.h"
#include "core/json.h"
#include "core/line_socket_server.h"
#include "core/text.h"
#include "core/unix_socket.h"
#include "platform/audio_output.h"
#include "platform/child_process.h"
#include "platform/dispatch.h"
#include "platform/mpris.h"
#include "platform/process_exit.h"
#include "platform/sound_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace murla::app {

namespace {
// What the sound server may still hold once the output has handed over its
// last samples.
constexpr double kSoundServerTailSeconds = 0.3;

// The path (and the output's reason, which names it) comes from the command
// line: shown as it is when plain, else quoted with its line controls escaped.
std::string shown(const std::string& outside) { return text::shownForTerminal(outside, text::kShownPathCharacters); }

void stderrLine(const std::string& line) {
  const std::string s = line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, s.data(), s.size());
  (void)ignored;
}
}  // namespace

// ------------------------------------------------------------ caption server

LegacyCaptionsServer::LegacyCaptionsServer(std::string socketPath) : socketPath_(std::move(socketPath)) {}
LegacyCaptionsServer::~LegacyCaptionsServer() = default;

void LegacyCaptionsServer::start() {
  window_ = std::make_unique<CaptionWindow>(makeDefaultsStore());
  window_->onClose = [this] { windowClosed(); };
  window_->show();
  // The same guards as the control socket: only this user's processes, and
  // no client may pile up more than the byte cap of unfinished line.
  transport_ = std::make_unique<LineSocketServer>(
      LineSocketServer::Options{kLegacyCaptionReadBytes, IPC_MAX_CLIENT_BYTES, true},
      LineSocketServer::Events{[this](int, std::string_view line) { handleLine(line); }, {}, {}, {}, {}, {}});
  std::string why;
  if (!transport_->listen(socketPath_, &why)) {
    stderrLine("legacy captions: bind failed: " + why);
    platform::exitProcess(1);
  }
  const std::string path = socketPath_;
  platform::registerExitFlush([path] { ::unlink(path.c_str()); });
}

void LegacyCaptionsServer::handleLine(std::string_view line) {
  if (auto object = json::parseObject(line)) ports::dispatchCommand(ports::captionCommandTable(), *object, *this);
}

void LegacyCaptionsServer::setCaptionText(const std::string& text) { window_->setText(text); }
void LegacyCaptionsServer::highlightCaption(double progress) { window_->updateProgress(progress); }
void LegacyCaptionsServer::showCaptions() { window_->show(); }
void LegacyCaptionsServer::hideCaptions() { window_->hide(); }

void LegacyCaptionsServer::quit() {
  ::unlink(socketPath_.c_str());
  platform::exitProcess(0);
}

void LegacyCaptionsServer::windowClosed() {
  const char* ctl = std::getenv("TTS_CTL_CMD");
  if (ctl && *ctl) {
    platform::ChildOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", std::string(ctl) + " captions off"};
    options.output = platform::ChildStdio::Inherit;
    options.errors = platform::ChildStdio::Inherit;
    // This server ends 0.2 s later; the tool must still get to the service.
    options.letGo = true;
    platform::Child child(options);  // not awaited; a failure to start is ignored
  }
  const std::string path = socketPath_;
  platform::postMainAfter(platform::Millis(200), [path] {
    ::unlink(path.c_str());
    platform::exitProcess(0);
  });
}

// ------------------------------------------------------------ caption client

std::unique_ptr<CaptionClient> CaptionClient::connect(const std::string& socketPath) {
  const int fd = connectUnixSocket(socketPath);
  if (fd < 0) return nullptr;
  return std::unique_ptr<CaptionClient>(new CaptionClient(fd));
}

CaptionClient::~CaptionClient() { ::close(fd_); }

void CaptionClient::send(const Json& message) {
  auto line = json::compact(message);
  if (!line) return;
  sendAll(fd_, *line + "\n");  // a vanished server fails the write, no signal
}

// ------------------------------------------------------------ player

namespace {

// The now-playing entry of the file: its title, artist, the start of its
// text, its length, from its start.
void publishNowPlaying(const PlayerArgs& args, double duration) {
  namespace np = platform::nowplaying;
  platform::NowPlayingInfo info;
  info[np::kTitle] = args.title;
  info[np::kArtist] = args.artist;
  if (!args.snippet.empty()) info[np::kAlbumTitle] = text::graphemePrefix(args.snippet, 120);
  info[np::kPlaybackDuration] = duration;
  info[np::kElapsedPlaybackTime] = 0.0;
  info[np::kPlaybackRate] = 1.0;
  info[np::kMediaType] = 1.0;
  auto& center = platform::NowPlayingCenter::shared();
  center.setInfo(info);
  center.setPlaybackState(platform::NowPlayingPlaybackState::playing);
}

// The captions of the file, when asked for: through the running caption
// server, else in a window of the player's own.
struct PlayerCaptions {
  std::unique_ptr<CaptionClient> client;
  std::unique_ptr<CaptionWindow> window;

  static PlayerCaptions show(const PlayerArgs& args) {
    PlayerCaptions captions;
    if (!args.captions) return captions;
    if (args.captionsSock) captions.client = CaptionClient::connect(*args.captionsSock);
    if (captions.client) {
      captions.client->send({{"cmd", "set"}, {"text", args.snippet}});
    } else if (!args.snippet.empty()) {
      captions.window = std::make_unique<CaptionWindow>(makeDefaultsStore());
      captions.window->setText(args.snippet);
      captions.window->show();
    }
    return captions;
  }
  void highlight(double progress) {
    if (client) client->send({{"cmd", "highlight"}, {"progress", progress}});
    if (window) window->updateProgress(progress);
  }
};

}  // namespace

void runLegacyPlayer(const PlayerArgs& args) {
  namespace np = platform::nowplaying;
  struct stat st {};
  if (::stat(args.wav.c_str(), &st) != 0) {
    stderrLine("File not found: " + shown(args.wav));
    platform::exitProcess(1);
  }
  // The sound server is asked first (and its output's module loaded off
  // the main queue), so that the file goes to it from its first sample; its
  // answer comes within the question's own time-out.
  platform::AudioOutput::loadModulesSoon();
  platform::SoundServer::ask();
  platform::runMainLoopFor(2.0 * platform::SoundServer::kPatience.count() / 1000.0,
                           [] { return platform::AudioOutput::backendSettled(); });
  std::string error;
  auto player = platform::AudioOutput::open(args.wav, &error);
  if (!player) {
    stderrLine("Failed to play: " + shown(error));
    platform::exitProcess(1);
  }
  // The end of the file is the output's finish callback; the position test
  // below is only the fallback, so an output that reports its position
  // differently at the end still ends the process.
  bool finished = false;
  bool finishedWhole = false;
  player->setOnFinished([&](bool successfully) {
    finished = true;
    finishedWhole = successfully;
  });
  player->setVolume(args.volume);
  if (!player->play()) {
    stderrLine("Failed to play: " + shown(args.wav) + ": the audio output cannot play it");
    platform::exitProcess(1);
  }
  publishNowPlaying(args, player->duration());
  auto& center = platform::NowPlayingCenter::shared();
  PlayerCaptions captions = PlayerCaptions::show(args);

  platform::RepeatingTimer timer(platform::Millis(100), [&] {
    if (!player->isPlaying()) return;
    auto current = center.info().value_or(platform::NowPlayingInfo{});
    current[np::kElapsedPlaybackTime] = player->currentTime();
    center.setInfo(current);
    const double duration = player->duration();
    captions.highlight(duration > 0 ? player->currentTime() / duration : 0.0);
  });
  timer.start();

  // The finish callback comes once the last samples are handed to the sound
  // server; the process then stays until they have been played out (the
  // output's position reaches the end, plus the server's own buffer), or a
  // second at most, so ending the process never cuts the tail off.
  const auto handedOver = [&] {
    return finished || (!player->isPlaying() && player->currentTime() >= player->duration());
  };
  while (!handedOver()) platform::runMainLoopFor(0.1, handedOver);
  // The timer's last tick came before the end: a file played to its end
  // shows its last word too, while its tail is still heard.
  if (finishedWhole || player->currentTime() >= player->duration()) captions.highlight(1.0);
  platform::runMainLoopFor(1.0, [&] { return player->currentTime() >= player->duration(); });
  if (platform::AudioOutput::backend() == platform::AudioOutput::Backend::sink)
    platform::runMainLoopFor(kSoundServerTailSeconds);

  center.setPlaybackState(platform::NowPlayingPlaybackState::stopped);
  platform::exitProcess(0);
}

}  // namespace murla::app
