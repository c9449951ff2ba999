#pragma once
// The terminal skill card: the plugin's install commands with a copy
// button, four ways to use the /tts skill, the documentation link. The
// settings window's agents pane shows it on a card of its own; until that
// window exists, "Use in terminal" shows it in a window of its own.

#include "integrations/brand_kit.h"

#include <QWidget>

class QTimer;

namespace murla::integrations {

// A command in a monospaced box, with a Copy button that reads "Copied" for
// 1.5 s after the latest press.
class CommandBlock : public QWidget {
 public:
  static constexpr int kCopiedMillis = 1500;
  explicit CommandBlock(const QString& command, QWidget* parent = nullptr);
  QAbstractButton* copyButton() const { return copy_; }
  QTimer* resetTimer() const { return reset_; }

 private:
  QString command_;
  QAbstractButton* copy_;
  QTimer* reset_;
};

class TerminalSkillCardView : public QWidget {
 public:
  explicit TerminalSkillCardView(QWidget* parent = nullptr);
  CommandBlock* installBlock() const { return install_; }

 private:
  CommandBlock* install_;
};

// The card in a sheet window of its own.
class TerminalSkillWindow : public SheetWindow {
 public:
  TerminalSkillWindow();
  static TerminalSkillWindow* presentNow();
  TerminalSkillCardView* card() const { return card_; }

 private:
  TerminalSkillCardView* card_;
};

}  // namespace murla::integrations
