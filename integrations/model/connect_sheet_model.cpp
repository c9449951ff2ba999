/*
 * Drives the connect sheet as a small state machine: viewFor derives the view from State alone, so
 * an action changes State and then calls changed(). A check fills in `status`. An installation
 * runs on the work queue, posts its log lines to the main thread one by one, and ends in an
 * outcome that either finishes or, after Cancel, resets the state and checks again. State is
 * touched on the main thread only; the worker gets copies of the runner and the limits.
 */
#include "integrations/model/connect_sheet_model.h"

#include "core/json.h"
#include "core/log.h"
#include "ports/agent_integrations.h"
#include "ports/defaults_store.h"
#include "platform/dispatch.h"
#include "transcripts/agents.h"

#include <stdexcept>

namespace murla::integrations {

namespace {

std::shared_ptr<const Log> sheetLog(const char* method) {
  return Log::shared()->child({{"class", "ClaudeCodeConnectSheet"}, {"method", method}});
}

const char* statusName(ClaudeCodeStatus::Kind kind) {
  switch (kind) {
    case ClaudeCodeStatus::Kind::unknown:
      return "unknown";
    case ClaudeCodeStatus::Kind::notInstalled:
      return "notInstalled";
    case ClaudeCodeStatus::Kind::installedPluginMissing:
      return "installedPluginMissing";
    case ClaudeCodeStatus::Kind::installedPluginPresent:
      return "installedPluginPresent";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind lacks a name.
  return "";
}

}  // namespace

// No status means a check is still due or running, so that test comes before the status is
// dereferenced.
ClaudeCodeConnectSheetModel::View ClaudeCodeConnectSheetModel::viewFor(const State& s) {
  if (!s.status) return View::loading;
  switch (s.status->kind) {
    case ClaudeCodeStatus::Kind::notInstalled:
      return View::notInstalled;
    case ClaudeCodeStatus::Kind::installedPluginMissing:
      // installFinished keeps the log and its result on screen: an installation does not update
      // `status`, which stays installedPluginMissing, so without the flag the view would fall back
      // to the install button as soon as `installing` turned false.
      return s.installing || s.installFinished ? View::installing : View::install;
    case ClaudeCodeStatus::Kind::installedPluginPresent:
      return View::success;
    case ClaudeCodeStatus::Kind::unknown:
      return View::error;
  }
  return View::loading;
}

ClaudeCodeConnectSheetModel::ClaudeCodeConnectSheetModel(Setup setup, std::function<void()> onClose)
    : setup_(std::move(setup)), onClose_(std::move(onClose)) {
  MURLA_ASSERT_MAIN_THREAD();
  if (!setup_.makeRunner) setup_.makeRunner = [] { return std::make_shared<SystemRunner>(); };
  // close() dereferences the store without a test, so a missing one is refused here, for showcases
  // as well.
  if (!setup_.defaults) throw std::invalid_argument("connect sheet: no defaults store");
}

std::unique_ptr<ClaudeCodeConnectSheetModel> ClaudeCodeConnectSheetModel::forShowcase(ClaudeCodeStatus status,
                                                                                     Setup setup) {
  // The status set below is what keeps appear() from starting a check. There is no close callback
  // until setOnClose supplies one.
  auto model = std::make_unique<ClaudeCodeConnectSheetModel>(std::move(setup), nullptr);
  model->state_.status = std::move(status);
  return model;
}

const std::string& ClaudeCodeConnectSheetModel::installCommandsText() {
  // Built once, on first use. Without a table row for the agent the text is empty.
  static const std::string text = [] {
    const ports::AgentIntegration* row = ports::findAgentIntegration(transcripts::kClaudeCodeId);
    return row ? ports::installCommandsText(*row) : std::string();
  }();
  return text;
}

void ClaudeCodeConnectSheetModel::changed() {
  if (onChange) onChange();
}

void ClaudeCodeConnectSheetModel::appear() {
  MURLA_ASSERT_MAIN_THREAD();
  if (state_.status) return;
  detect();
}

void ClaudeCodeConnectSheetModel::detect() {
  auto runner = setup_.makeRunner();
  const auto limit = setup_.detectLimit;
  // The job captures the runner and limit by value and not the model; only the answer, which
  // writes state_, uses `this`.
  work_.run<ClaudeCodeStatus>(
      [runner, limit](std::stop_token stop) { return ClaudeCodeIntegration::detect(*runner, {limit, stop}); },
      [this](ClaudeCodeStatus status) {
        sheetLog("detect")->info("claude code checked", {{"result", {{"status", statusName(status.kind)}}}});
        state_.status = std::move(status);
        changed();
      });
}

void ClaudeCodeConnectSheetModel::runInstall() {
  MURLA_ASSERT_MAIN_THREAD();
  if (state_.installing) return;
  state_.installing = true;
  state_.installOutput.clear();
  state_.installError.reset();
  changed();
  // A stop_source cannot be reset once stopped, so each installation gets a fresh one. The job
  // holds its own shared copy.
  installStop_ = std::make_shared<std::stop_source>();
  auto runner = setup_.makeRunner();
  const auto limit = setup_.installLimit;
  auto cancel = installStop_;
  work_.run<InstallOutcome>(
      [this, runner, limit, cancel](std::stop_token stop) {
        // Either the sheet going away or its Cancel ends the running step.
        std::stop_source either;
        // A stop_callback fires at once if its token is already stopped, so an early Cancel is not
        // lost. Both callbacks are declared after `either` and so are destroyed before it.
        std::stop_callback onSheet(stop, [&either] { either.request_stop(); });
        std::stop_callback onCancel(cancel->get_token(), [&either] { either.request_stop(); });
        auto progress = [this, stop](const std::string& line) {
          platform::postMain([this, stop, line] {
            // Tests the sheet's token, not Cancel's: after the window has gone a queued line
            // leaves state_ alone, while lines that arrive during a cancellation still reach the
            // log.
            if (stop.stop_requested()) return;
            state_.installOutput.push_back(line);
            changed();
          });
        };
        return ClaudeCodeIntegration::installPlugin(*runner, progress, {limit, either.get_token()});
      },
      [this](InstallOutcome outcome) {
        // Tested before the outcome is looked at, so a Cancel that came too late to stop the last
        // step also leads to a new check.
        if (state_.cancelling) {
          // What the stopped installation left behind decides what shows.
          sheetLog("runInstall")->info("plugin install cancelled; checking again");
          // The values follow the order of State's fields. All are reset except showCommands, and
          // the empty status brings back the loading view.
          state_ = State{std::nullopt, false, {}, std::nullopt, false, state_.showCommands, false};
          changed();
          detect();
          return;
        }
        state_.installFinished = true;
        state_.installing = false;
        if (outcome.error) {
          state_.installError = outcome.error->description();
          sheetLog("runInstall")->warn("plugin install failed", {{"cause", {{"message", *state_.installError}}}});
        } else {
          state_.installError.reset();
          sheetLog("runInstall")->info("plugin installed");
        }
        changed();
      });
}

void ClaudeCodeConnectSheetModel::cancelInstall() {
  MURLA_ASSERT_MAIN_THREAD();
  if (!state_.installing || state_.cancelling) return;
  // `installing` stays true until the outcome arrives, which keeps runInstall() from starting a
  // second installation beside the one being stopped.
  state_.cancelling = true;
  if (installStop_) installStop_->request_stop();
  changed();
}

void ClaudeCodeConnectSheetModel::toggleCommands() {
  MURLA_ASSERT_MAIN_THREAD();
  state_.showCommands = !state_.showCommands;
  changed();
}

void ClaudeCodeConnectSheetModel::close() {
  MURLA_ASSERT_MAIN_THREAD();
  setup_.defaults->setBoolean(ClaudeCodeFirstRun::firstRunKey, true);
  windowClosed();
  // Comes last, after the flag is stored and the work stopped; no member is used after it.
  if (onClose_) onClose_();
}

// Does not set the first-run flag; only close() does. installStop_ is null until the first
// installation.
void ClaudeCodeConnectSheetModel::windowClosed() {
  MURLA_ASSERT_MAIN_THREAD();
  if (installStop_) installStop_->request_stop();
  work_.stop();
}

}  // namespace murla::integrations
