#pragma once
// The two legacy modes: a caption server that owns one caption window and
// obeys caption lines on a socket, and a one-shot player for a WAV file that
// can feed such a server.

#include "app/launch_mode.h"
#include "core/json_fwd.h"
#include "ports/commands.h"

#include <memory>
#include <string>

namespace murla {
class CaptionWindow;
class LineSocketServer;
}  // namespace murla

namespace murla::app {

inline constexpr std::size_t kLegacyCaptionReadBytes = 4096;

class LegacyCaptionsServer : public ports::CaptionTargets {
 public:
  explicit LegacyCaptionsServer(std::string socketPath);
  ~LegacyCaptionsServer() override;

  // Shows the window, then binds the socket; on failure the standard-error
  // line and exit status 1.
  void start();

  // One caption line (without its line feed), run through the caption
  // command table; anything not understood is skipped silently.
  void handleLine(std::string_view line);

  // The caption commands' targets: the window, and "quit" removes the
  // socket file and ends the process.
  void setCaptionText(const std::string& text) override;
  void highlightCaption(double progress) override;
  void showCaptions() override;
  void hideCaptions() override;
  [[noreturn]] void quit() override;

  CaptionWindow* window() const { return window_.get(); }
  LineSocketServer* transport() const { return transport_.get(); }

 private:
  void windowClosed();

  std::string socketPath_;
  std::unique_ptr<CaptionWindow> window_;
  std::unique_ptr<LineSocketServer> transport_;
};

// The sending side: one compact JSON object and a line feed per message.
class CaptionClient {
 public:
  // Nothing when the socket cannot be connected.
  static std::unique_ptr<CaptionClient> connect(const std::string& socketPath);
  ~CaptionClient();
  void send(const Json& message);

 private:
  explicit CaptionClient(int fd) : fd_(fd) {}
  int fd_;
};

// Never returns: the process exits after the WAV is heard to its end (0),
// or at once with 1 if the file is absent or will not decode.
[[noreturn]] void runLegacyPlayer(const PlayerArgs& args);

}  // namespace murla::app
