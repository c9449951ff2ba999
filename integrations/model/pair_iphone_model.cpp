/*
 * Takes the sheet from a daemon check to a paired device. startFlow() looks for the daemon, notes
 * how many device tokens exist and mints a code; each tick() then compares the token count with
 * that baseline and moves the countdown on. The model has no timer, so its owner must keep calling
 * tick(). When the daemon is not running, spawnDaemonAndRetry() launches it, polls for it on the
 * work queue and goes back to startFlow().
 */
#include "integrations/model/pair_iphone_model.h"

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/child_process.h"
#include "platform/dispatch.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace murla::integrations {

namespace {

std::shared_ptr<const Log> pairLog(const char* method) {
  static const std::shared_ptr<const Log> base = Log::shared()->child({{"class", "PairIPhoneSheet"}});
  return base->child({{"method", method}});
}

// How the wait on the work queue ended. `error` is filled for launchFailed only.
enum class DaemonWait { alive, timedOut, launchFailed, stopped };
struct DaemonStart {
  DaemonWait outcome;
  std::string error;
};

}  // namespace

PairIPhoneModel::PairIPhoneModel(Setup setup, std::function<void()> onClose)
    : setup_(std::move(setup)), onClose_(std::move(onClose)) {
  // `pairing` is a plain pointer that the model does not own. Jobs copy it too, so it must outlive
  // them.
  if (!setup_.pairing) setup_.pairing = &BridgePairing::shared();
  if (!setup_.clock) setup_.clock = [] { return Clock::now(); };
  if (!setup_.random) setup_.random = BridgePairing::secureRandomCode;
  if (!setup_.resolveCtl) setup_.resolveCtl = [] { return CtlInvocation::resolve(); };
  if (!setup_.startDaemon) setup_.startDaemon = defaultStartDaemon;
  // Set here so that the countdown and forShowcase() have a time to count from before the first
  // tick.
  state_.now = setup_.clock();
}

// Tells a delayed close still waiting on the main thread that the model is gone.
PairIPhoneModel::~PairIPhoneModel() { *alive_ = false; }

std::unique_ptr<PairIPhoneModel> PairIPhoneModel::forShowcase(Status status, std::optional<std::string> code,
                                                              double expiresInSeconds,
                                                              std::optional<std::string> pairedDeviceLabel,
                                                              Setup setup) {
  auto model = std::make_unique<PairIPhoneModel>(std::move(setup), nullptr);
  model->state_.status = status;
  if (status == Status::error) model->state_.errorMessage = "test";
  model->state_.code = std::move(code);
  // Counted from the `now` taken in the constructor. A negative number gives a code that has
  // already expired, and the next tick then turns showingCode into codeExpired.
  model->state_.expiresAt =
      model->state_.now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(expiresInSeconds));
  model->state_.pairedDeviceLabel = std::move(pairedDeviceLabel);
  return model;
}

void PairIPhoneModel::changed() {
  if (onChange) onChange();
}

void PairIPhoneModel::fail(std::string message) {
  state_.status = Status::error;
  state_.errorMessage = std::move(message);
  changed();
}

void PairIPhoneModel::appear() {
  // Any other status is left alone, so a showcase in one of them neither reads the daemon nor
  // mints a code.
  if (state_.status == Status::checking) startFlow();
}

void PairIPhoneModel::startFlow() {
  // Cleared on each entry and set again only while the pid file is unreadable, so tick() retries
  // in that case and no other.
  retryStart_ = false;
  switch (setup_.pairing->readDaemon()) {
    case BridgePairing::Daemon::unreadable:
      // The daemon is writing its pid file right now: look again shortly.
      retryStart_ = true;
      state_.status = Status::checking;
      changed();
      return;
    case BridgePairing::Daemon::notRunning:
      pairLog("startFlow")->info("daemon not running");
      state_.status = Status::daemonNotRunning;
      changed();
      return;
    case BridgePairing::Daemon::alive:
      break;
  }
  // The baseline must be read before the code is minted. A device that used the new code before a
  // later read would be counted as already there, and the pairing would not be noticed.
  const BridgePairing::TokensRead tokens = setup_.pairing->readTokens();
  if (tokens.state == BridgePairing::TokensRead::State::unreadable)
    state_.initialTokenCount.reset();  // set on the first tick that reads the list whole
  else
    state_.initialTokenCount = tokens.tokens.size();
  const Result<BridgePairing::ActiveCode> minted = setup_.pairing->mintCode(setup_.clock(), setup_.random);
  if (!minted.ok()) {
    pairLog("startFlow")->error("mintCode failed", ErrorInfo("MintError", minted.message(), "pairing", minted.code()));
    fail("Couldn\u2019t save the pairing code: " + minted.message());
    return;
  }
  state_.code = minted->code;
  state_.expiresAt = minted->expiresAt;
  state_.status = Status::showingCode;
  pairLog("startFlow")->info("pair code minted");
  changed();
}

void PairIPhoneModel::tick() {
  state_.now = setup_.clock();
  // The retry replaces the rest of the tick; startFlow() calls changed() itself.
  if (state_.status == Status::checking && retryStart_) {
    startFlow();
    return;
  }
  // An expired code is watched too, so a device whose token appears after the countdown has ended
  // still moves the sheet to paired.
  if (state_.status == Status::showingCode || state_.status == Status::codeExpired) {
    const BridgePairing::TokensRead tokens = setup_.pairing->readTokens();
    // An unreadable list is skipped and the baseline kept; the next tick looks again.
    if (tokens.state != BridgePairing::TokensRead::State::unreadable) {
      if (!state_.initialTokenCount) {
        state_.initialTokenCount = tokens.tokens.size();
      } else if (tokens.tokens.size() > *state_.initialTokenCount) {
        // The newest device; on equal times the first listed.
        const auto newest = std::max_element(tokens.tokens.begin(), tokens.tokens.end(),
                                             [](const auto& a, const auto& b) { return a.createdAtMs < b.createdAtMs; });
        // The list cannot be empty here, so `newest` may be dereferenced: with a baseline of 2
        // this point needs at least 3 tokens, and with 0 at least one.
        state_.pairedDeviceLabel = newest->label;
        state_.status = Status::paired;
        pairLog("tick")->info("device paired");
        changed();
        // The closure holds its own reference to the flag and tests it before using `this`, as the
        // window may go away during the delay.
        platform::postMainAfter(setup_.closeDelay, [this, alive = alive_] {
          if (*alive) close();
        });
        return;
      }
    }
  }
  // The code counts as expired at the exact moment of expiresAt. This comes after the token check,
  // so a pairing seen in the same tick wins.
  if (state_.status == Status::showingCode && state_.expiresAt && state_.now >= *state_.expiresAt)
    state_.status = Status::codeExpired;
  // Called even when the status stays the same, because `now` has moved and the countdown text
  // depends on it.
  changed();
}

void PairIPhoneModel::spawnDaemonAndRetry() {
  // Resolved before the status changes, so a missing tool goes straight to the error without
  // showing startingDaemon.
  const std::optional<CtlInvocation::Resolved> tool = setup_.resolveCtl();
  if (!tool) {
    fail("Couldn\u2019t locate ctl.js to start the daemon.");
    return;
  }
  pairLog("spawnDaemonAndRetry")->info("spawning daemon");
  state_.status = Status::startingDaemon;
  changed();
  // Everything the job needs is copied out of setup_; only the answer touches the model.
  work_.run<DaemonStart>(
      [start = setup_.startDaemon, pairing = setup_.pairing, wait = setup_.daemonWait, poll = setup_.pollInterval,
       tool = *tool](std::stop_token stop) -> DaemonStart {
        // An empty string means only that the launch worked. Whether the daemon is up is decided
        // by the polling below.
        const std::string launchError = start(tool, stop);
        if (!launchError.empty()) return {DaemonWait::launchFailed, launchError};
        // Counted from the end of the launch, so time spent in start() does not shorten the wait.
        // The steady clock keeps changes of the system time out of it.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
          if (stop.stop_requested()) return {DaemonWait::stopped, ""};
          // notRunning and unreadable both mean waiting on, since a starting daemon may not have
          // finished its pid file.
          if (pairing->readDaemon() == BridgePairing::Daemon::alive) return {DaemonWait::alive, ""};
          // This queue belongs to the sheet alone: sleeping here holds nobody.
          std::this_thread::sleep_for(poll);
        }
        return {DaemonWait::timedOut, ""};
      },
      [this](DaemonStart started) {
        switch (started.outcome) {
          case DaemonWait::alive:
            // Runs the whole start again, with a new daemon check, a new baseline and a new code.
            startFlow();
            break;
          case DaemonWait::launchFailed:
            fail("Couldn\u2019t start the daemon: " + started.error);
            break;
          case DaemonWait::timedOut:
            // The 5 s is fixed text, while the real wait is setup_.daemonWait; change the two
            // together.
            fail("Daemon didn\u2019t come up after 5 s. Check the daemon log at ~/.claude/tts/daemon.log.");
            break;
          // The wait was called off, so the state is left untouched.
          case DaemonWait::stopped:
            break;
        }
      });
}

std::string PairIPhoneModel::defaultStartDaemon(const CtlInvocation::Resolved& tool, std::stop_token stop) {
  platform::ChildOptions child;
  child.program = tool.node;
  child.args = {tool.script, "standby"};
  child.input = platform::ChildStdio::Null;
  child.output = platform::ChildStdio::Null;
  child.errors = platform::ChildStdio::Null;
  platform::RunOptions run;
  // Limits how long the tool may hold the work queue; the stop token can end it sooner.
  run.timeout = std::chrono::seconds(15);
  run.stop = stop;
  const platform::ChildResult result = platform::runChild(std::move(child), run);
  // Only a failure to start is reported. A tool that starts and then exits with an error or times
  // out also gives an empty string, and the caller's polling finds out whether the daemon came up.
  return result.started() ? std::string() : result.spawnError;
}

void PairIPhoneModel::close() {
  windowClosed();
  if (onClose_) onClose_();
}

void PairIPhoneModel::windowClosed() { work_.stop(); }

bool PairIPhoneModel::ctlResolvable() const { return setup_.resolveCtl().has_value(); }

std::string PairIPhoneModel::countdownText() const { return countdownText(state_.now, state_.expiresAt); }

std::string PairIPhoneModel::countdownText(Clock::time_point now, std::optional<Clock::time_point> expiresAt) {
  if (!expiresAt) return "";
  // The cast drops fractions: with 125.9 s left it gives 125, shown as "Expires in 2:05". Minutes
  // are not carried into hours, so 3600 s reads 60:00.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(*expiresAt - now).count();
  // A time already past would give negative parts; it is held at 0:00.
  const long long r = std::max<long long>(0, left);
  char text[48];
  std::snprintf(text, sizeof text, "Expires in %lld:%02lld", r / 60, r % 60);
  return text;
}

std::string PairIPhoneModel::codeDisplay() const { return codeDisplay(state_.code); }

std::string PairIPhoneModel::codeDisplay(const std::optional<std::string>& code) {
  if (!code) return "------";
  // Only a code of six characters is split, so "123456" becomes "123" and "456" with a thin space
  // between. Other lengths are shown whole. Counting graphemes keeps the cut from falling inside a
  // multi-byte character.
  if (text::graphemeCount(*code) != 6) return *code;
  return text::graphemePrefix(*code, 3) + "\u2009" + text::graphemeDropPrefix(*code, 3);
}

}  // namespace murla::integrations
