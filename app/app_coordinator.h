#pragma once
// The service's coordinator, as far as the application shell needs it: the
// audio queue, the message history, the caption window and the control
// socket, with the control commands carried out on them.

#include "app/control_commands.h"
#include "app/seams.h"

#include <memory>
#include <string>

namespace murla {
class AudioQueue;
class MessageHistoryQueue;
class CaptionWindow;
class IPCServer;
class ResolveGeneration;
struct MessageRef;
}  // namespace murla

namespace murla::app {

class AppCoordinator : public CommandTargets {
 public:
  AppCoordinator(std::string socketPath, Seams seams);
  ~AppCoordinator() override;

  // Starts the control socket (exit 1 when it cannot be bound).
  void start();

  // One command object as the socket hands it over.
  void handleIPC(const Json& command);
  // Test hook: normalises like the socket, then dispatches.
  void _selftestDispatchIPC(const Json& command);

  const std::shared_ptr<AudioQueue>& queue() const { return queue_; }
  const std::shared_ptr<MessageHistoryQueue>& history() const { return history_; }
  CaptionWindow& captionWindow() { return *captionWindow_; }
  IPCServer& ipc() { return *ipc_; }
  Seams& seams() { return seams_; }

  // CommandTargets.
  void play(const AudioChunk& chunk) override;
  void setCaptionText(const std::string& text) override;
  void highlightCaption(double progress) override;
  void showCaptions() override;
  void hideCaptions() override;
  void clearPlayback() override;
  void quit() override;
  void openSearch() override;
  void inject(const std::string& text, bool submit) override;
  void scrub(std::int64_t messagesBack) override;
  void speakText(const std::string& text) override;
  void speakFile(const std::string& path) override;
  void speakSelection() override;
  void openUrl(const std::string& url) override;

 private:
  void resolveMessage(const MessageRef& ref);

  std::shared_ptr<AudioQueue> queue_;
  std::shared_ptr<MessageHistoryQueue> history_;
  std::unique_ptr<CaptionWindow> captionWindow_;
  std::unique_ptr<IPCServer> ipc_;
  std::shared_ptr<ResolveGeneration> resolveGeneration_;
  Seams seams_;
};

// Walks the history cursor `messagesBack` messages back from live (0 or less:
// forward to live), within a budget of 256 steps. Returns whether the audio
// queue is to be cleared (a walk to live) and, for a walk back, where the
// cursor stands.
struct ScrubResult {
  bool clearQueue = false;
  bool resolveCurrent = false;
};
ScrubResult walkHistory(MessageHistoryQueue& history, std::int64_t messagesBack);

}  // namespace murla::app
