#pragma once
// The window for hooking Murla into Claude Code. It only draws what
// ClaudeCodeConnectSheetModel decides, so every state (checking, missing
// tool, installing with a live log, connected, failed with the commands to
// run by hand) is testable without a window.

#include "integrations/brand_kit.h"
#include "integrations/model/connect_sheet_model.h"

#include <memory>

namespace murla::integrations {

class ClaudeCodeConnectSheet : public ModelSheet<ClaudeCodeConnectSheetModel> {
 public:
  // Takes the model; its close action closes this window.
  explicit ClaudeCodeConnectSheet(std::unique_ptr<ClaudeCodeConnectSheetModel> model);
  ~ClaudeCodeConnectSheet() override;  // Shape is complete only in the source

  // A new sheet in a window of its own, checking as it appears.
  static ClaudeCodeConnectSheet* presentNow(ConnectSheetSetup setup);

  // The log block of the installing view, when it is shown.
  TerminalBlock* installLog() const { return log_; }

 private:
  struct Shape;
  void refresh() override;
  void build();
  void buildLoading(QVBoxLayout* body);
  void buildNotInstalled(QVBoxLayout* body);
  void buildInstall(QVBoxLayout* body);
  void buildInstalling(QVBoxLayout* body);
  void buildSuccess(QVBoxLayout* body);
  void buildError(QVBoxLayout* body, const std::string& message);
  QWidget* otherAgentsList();
  QWidget* commandsBlock();

  std::unique_ptr<Shape> shown_;
  TerminalBlock* log_ = nullptr;
};

}  // namespace murla::integrations
