#pragma once
// The search panel: a borderless window above the others with a search line,
// up to thirteen result rows, a footer of key hints and a strip that shows
// the index's progress while it is rebuilt. Keyboard first: typing searches
// (debounced by 80 ms), the arrows move the selection, Return expands a
// project or attaches a session, Esc hides, Ctrl+C copies the selected
// session's id unless the line has a text selection.
//
// The search itself runs off the main queue; its answer is applied only
// when it belongs to the newest query (a counter, so two queries within one
// clock tick still differ). The rows and texts come from
// menubar/model/search_rows.h. Main queue only.

#include "platform/dispatch.h"
#include "platform/global_hotkey.h"
#include "ports/search_panel.h"
#include "menubar/model/search_rows.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QListWidget;
class QTimer;
class QWidget;

namespace murla::menubar {

class SearchPanelController final : public QObject, public ports::SearchPanelTarget {
  Q_OBJECT
 public:
  struct Options {
    // Where searches run; the shared worker pool when unset.
    std::function<void(platform::Task)> searchQueue;
    // Helps a search through a large index (see Searcher::search); the
    // search's own thread scores alone when unset.
    std::shared_ptr<platform::WorkerQueue> scoring;
    // Seconds since 1970, for the rows' ages; the clock when unset.
    std::function<double()> now;
  };

  explicit SearchPanelController(Options options = {});
  ~SearchPanelController() override;

  // ports::SearchPanelTarget
  void open() override { openAt(0); }
  void toggle() override;
  void attachHost(std::weak_ptr<ports::SearchPanelHost> host) override;
  void registerHotkey() override;

  // Shows the panel on the screen under the pointer, hands it the keyboard
  // as of `userTime` (the X time of the key press that asked; 0: now),
  // selects the line's text and runs its query at once.
  void openAt(std::uint32_t userTime);
  // Hides the panel and gives the focus back to the window of ours that had
  // it.
  void hide();
  bool isVisible() const;

  // Steps the panel takes on its keys.
  void runQuery();
  void moveSelection(int delta);
  void activateSelected();
  void copySelectedId();

  // For tests and benchmarks.
  // The panel's widgets are made on the first of these calls or the first
  // opening.
  QWidget* window() const;
  QLineEdit* field() const;
  QListWidget* list() const;
  QLabel* footer() const;
  QLabel* scanningStrip() const;
  const std::vector<search::SearchHit>& results() const { return results_; }
  const std::optional<std::string>& expandedProject() const { return expanded_; }
  std::optional<int> selectedRow() const;
  std::uint64_t answersDropped() const { return dropped_; }
  // After an answer was applied to the rows.
  std::function<void()> onAnswerApplied;
  // After rows of an applied answer were painted.
  std::function<void()> onRowsPainted;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Answer;
  void ensureWindow() const;
  void buildWindow();
  void apply(const Answer& answer);
  void reload();
  void updateFooter();
  void checkProgress(std::uint64_t query);
  void scheduleQuery();

  Options options_;
  std::unique_ptr<QWidget> window_;
  QLineEdit* field_ = nullptr;
  QListWidget* list_ = nullptr;
  QLabel* footer_ = nullptr;
  QLabel* strip_ = nullptr;
  std::unique_ptr<QTimer> debounce_;
  std::weak_ptr<ports::SearchPanelHost> host_;
  std::function<std::shared_ptr<const search::SearchCorpus>()> corpusSource_;
  std::unique_ptr<platform::GlobalHotkey> hotkey_;
  QueryCounter counter_;
  std::vector<search::SearchHit> results_;
  std::set<std::string> attachedForRender_;
  std::size_t indexSize_ = 0;
  std::optional<std::string> expanded_;
  QPointer<QWidget> focusBefore_;
  std::uint64_t dropped_ = 0;
  bool paintPending_ = false;
};

}  // namespace murla::menubar
