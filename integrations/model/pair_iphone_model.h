#pragma once
// The Pair-iPhone sheet's flow apart from its widgets: is the bridge daemon
// running (else offer to start it through the companion tool), mint a code
// and count it down, notice the phone in the daemon's device list. Main
// thread only; starting the daemon and waiting for it run on the sheet's
// own queue.
//
// Sound forms:
//  - the companion tool is started as a program with its arguments
//    (node, ctl.js, "standby"), never through a shell command line, and its
//    run has a time limit;
//  - a daemon file caught half-written is read again on the next tick
//    (BridgePairing): an empty pid file is not "no daemon", an unreadable
//    device list never sets the count the pairing is measured against.

#include "core/ctl_locator.h"
#include "integrations/model/bridge_pairing.h"
#include "integrations/model/sheet_work.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace murla::integrations {

struct PairIPhoneSetup {
  const BridgePairing* pairing = nullptr;  // default: BridgePairing::shared()
  std::function<BridgePairing::Clock::time_point()> clock;
  std::function<int()> random;
  std::function<std::optional<CtlInvocation::Resolved>()> resolveCtl;  // default: CtlInvocation::resolve()
  // Runs the companion tool's standby and returns once it has exited:
  // empty, or why it could not be started. Runs on the sheet's queue.
  std::function<std::string(const CtlInvocation::Resolved&, std::stop_token)> startDaemon;
  std::chrono::milliseconds daemonWait{5000};    // after the tool exited
  std::chrono::milliseconds pollInterval{100};
  std::chrono::milliseconds closeDelay{1600};  // after the phone paired
};

class PairIPhoneModel {
 public:
  using Clock = BridgePairing::Clock;

  enum class Status { error, checking, daemonNotRunning, startingDaemon, showingCode, codeExpired, paired };

  struct State {
    Status status = Status::checking;
    std::string errorMessage;  // error only
    std::optional<std::string> code;
    std::optional<Clock::time_point> expiresAt;
    Clock::time_point now;
    std::optional<std::size_t> initialTokenCount;
    std::optional<std::string> pairedDeviceLabel;
  };

  using Setup = PairIPhoneSetup;

  static constexpr const char* kSampleCode = "428193";
  static constexpr double kSampleSeconds = 252;
  static constexpr const char* kSampleLabel = "Jamie's iPhone";

  PairIPhoneModel(Setup setup, std::function<void()> onClose);
  ~PairIPhoneModel();
  static std::unique_ptr<PairIPhoneModel> forShowcase(Status status,
                                                      std::optional<std::string> code = std::string(kSampleCode),
                                                      double expiresInSeconds = kSampleSeconds,
                                                      std::optional<std::string> pairedDeviceLabel =
                                                          std::string(kSampleLabel),
                                                      Setup setup = {});

  const State& state() const { return state_; }
  std::function<void()> onChange;
  // What closes the window that shows it (the window sets it).
  void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

  void appear();                // starts the flow while checking
  void startFlow();             // "New code", "Try again", a daemon that came up
  void tick();                  // every second while on screen
  void spawnDaemonAndRetry();   // "Start daemon"
  void close();                 // "Close", "Done", and 1.6 s after pairing
  void windowClosed();          // stops the daemon wait

  // Whether the companion tool (node and ctl.js) can be found now.
  bool ctlResolvable() const;

  // "Expires in 4:12"; "" without an expiry.
  std::string countdownText() const;
  static std::string countdownText(Clock::time_point now, std::optional<Clock::time_point> expiresAt);
  // Six characters split in two groups by a thin space; "------" for none.
  std::string codeDisplay() const;
  static std::string codeDisplay(const std::optional<std::string>& code);

  static std::string defaultStartDaemon(const CtlInvocation::Resolved& tool, std::stop_token stop);

 private:
  void changed();
  void fail(std::string message);

  Setup setup_;
  std::function<void()> onClose_;
  State state_;
  bool retryStart_ = false;  // the pid file was being written: look again on the next tick
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  SheetWork work_{"murla.pairing"};
};

}  // namespace murla::integrations
