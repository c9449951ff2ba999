#include "menubar/search_panel.h"

#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "keys/key_table.h"
#include "menubar/icons.h"
#include "menubar/qt_text.h"
#include "platform/dispatch.h"
#include "platform/qt_x11.h"
#include "search/searcher.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QFont>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QTextOption>
#include <QTimer>

#include <unistd.h>

namespace murla::menubar {

namespace {

// The panel's chord: F with Command and Shift, as stored.
constexpr std::uint32_t kSearchKeyCode = 3;
constexpr std::uint32_t kSearchModifiers = keys::kCarbonCommand | keys::kCarbonShift;

constexpr int kWidth = 640;
constexpr int kHeight = 420;
constexpr int kRowHeight = 36;
constexpr auto kDebounce = std::chrono::milliseconds(80);
constexpr auto kProgressCheck = std::chrono::milliseconds(500);

enum Role { BoldRole = Qt::UserRole, KindRole };
enum class PanelRowKind { project, session, empty };


// The dark, rounded body of the panel.
class PanelWindow final : public QWidget {
 public:
  PanelWindow() : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setObjectName(QStringLiteral("murla-search-panel"));
    setWindowTitle(QStringLiteral("Search"));  // the desktop adds the product: "Search — Murla"
    resize(kWidth, kHeight);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath body;
    body.addRoundedRect(QRectF(rect()), 12, 12);
    p.fillPath(body, QColor(28, 28, 32, 240));
  }
};

// A widget drawn straight on the panel's dark body, its text in `colour`
// (palettes, not style sheets: those make every repaint go through the
// style-sheet engine).
void paintOnPanel(QWidget* widget, const QColor& colour, int pointSize = 0, int weight = QFont::Normal) {
  QPalette palette = widget->palette();
  for (auto role : {QPalette::Base, QPalette::Window}) palette.setColor(role, Qt::transparent);
  for (auto role : {QPalette::Text, QPalette::WindowText}) palette.setColor(role, colour);
  widget->setPalette(palette);
  widget->setAutoFillBackground(false);
  if (pointSize > 0) {
    QFont font = widget->font();
    font.setPointSize(pointSize);
    font.setWeight(static_cast<QFont::Weight>(weight));
    widget->setFont(font);
  }
}

// `text` in `font` on one line, the characters at `bold` (ascending) in
// bold: each run of neighbouring ones as one range, so that the line is
// shaped in as few pieces as it has runs.
struct OneLine {
  std::unique_ptr<QTextLayout> layout;
  QTextLine line;
};
// With `breakAt`, the line ends at the last character that fits that width
// (WrapAnywhere), and the text past it is neither shaped nor measured.
OneLine layOut(const QString& text, const QFont& font, const QList<int>& bold, qreal width, bool breakAt = false) {
  QTextCharFormat heavy;
  heavy.setFontWeight(QFont::Bold);
  QList<QTextLayout::FormatRange> formats;
  for (int at : bold) {
    if (at >= text.size()) break;
    if (!formats.isEmpty() && formats.back().start + formats.back().length == at) ++formats.back().length;
    else if (formats.isEmpty() || formats.back().start + formats.back().length < at) formats.push_back({at, 1, heavy});
  }
  OneLine out{std::make_unique<QTextLayout>(text, font), {}};
  out.layout->setFormats(formats);
  // One line however long: a wrapped line would drop its tail unseen.
  QTextOption noWrap;
  noWrap.setWrapMode(breakAt ? QTextOption::WrapAnywhere : QTextOption::NoWrap);
  out.layout->setTextOption(noWrap);
  out.layout->beginLayout();
  out.line = out.layout->createLine();
  if (out.line.isValid()) out.line.setLineWidth(width);
  out.layout->endLayout();
  return out;
}

// The project rows' folder, from the glyphs the program ships (an emoji
// would need a colour font the desktop may lack).
constexpr QStringView kFolderEmoji = u"\U0001F4C1";
constexpr int kFolderSize = 16;

// One result row: its text in one line, matched characters in bold, cut at
// the end with "…" when it is wider than the row (measured with its bold
// characters, which are wider than the rest).
class RowDelegate final : public QStyledItemDelegate {
 public:
  // What the rows draw with is made here, when the panel's window is built:
  // the folder drawn from its SVG and the rows' fonts loaded (matched and
  // opened), rather than inside the first answer that shows such a row.
  explicit RowDelegate(QWidget* list)
      : QStyledItemDelegate(list), folder_(glyphIcon(QStringLiteral("folder")).pixmap(kFolderSize, kFolderSize)) {
    for (const PanelRowKind kind : {PanelRowKind::project, PanelRowKind::session, PanelRowKind::empty}) {
      QFont font = fontFor(list->font(), kind);
      for (const auto weight : {font.weight(), QFont::Bold}) {
        font.setWeight(weight);
        (void)QFontMetricsF(font).horizontalAdvance(QStringLiteral("Aa0\u00b7\u2026"));
      }
    }
  }

  static QFont fontFor(QFont font, PanelRowKind kind) {
    font.setPointSize(kind == PanelRowKind::empty ? 12 : 13);
    if (kind == PanelRowKind::project) font.setWeight(QFont::DemiBold);
    return font;
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const auto kind = static_cast<PanelRowKind>(index.data(KindRole).toInt());
    if ((option.state & QStyle::State_Selected) && kind != PanelRowKind::empty)
      painter->fillRect(option.rect, QColor(255, 255, 255, 38));
    const QFont font = fontFor(option.font, kind);
    const QColor colour = kind == PanelRowKind::empty ? QColor(255, 255, 255, 110) : QColor(240, 240, 240);
    QRect box = option.rect.adjusted(12, 6, -12, -6);

    QString text = index.data(Qt::DisplayRole).toString();
    painter->save();
    painter->setClipRect(option.rect);
    if (kind == PanelRowKind::project && text.startsWith(kFolderEmoji)) {
      text = text.mid(kFolderEmoji.size()).trimmed();
      painter->drawPixmap(box.x(), box.y() + (box.height() - kFolderSize) / 2, folder_);
      box.setLeft(box.left() + kFolderSize + 8);
    }
    QList<int> bold;
    for (const QVariant& v : index.data(BoldRole).toList()) bold << v.toInt();
    // Laid out once, broken where the row less its ellipsis ends: a longer
    // line draws the glyphs of the characters that fit (bold as they are
    // drawn) and an ellipsis after them, and its tail is never shaped.
    const QString ellipsis = QStringLiteral("\u2026");
    const QFontMetricsF metrics(font);
    const qreal room = std::max<qreal>(0, box.width() - metrics.horizontalAdvance(ellipsis));
    OneLine laid = layOut(text, font, bold, room, true);
    qsizetype keep = laid.line.isValid() ? laid.line.textStart() + laid.line.textLength() : text.size();
    // A few characters past the break may still fit where the ellipsis would
    // go: such a line is laid out whole, and drawn whole when it fits.
    constexpr qsizetype kShortTail = 8;
    if (keep < text.size() && text.size() - keep <= kShortTail) {
      laid = layOut(text, font, bold, box.width());
      if (laid.line.isValid() && laid.line.naturalTextWidth() <= box.width()) keep = text.size();
      else keep = laid.line.isValid() ? laid.line.xToCursor(room, QTextLine::CursorOnCharacter) : 0;
      while (keep > 0 && laid.line.isValid() && laid.line.cursorToX(keep) > room) --keep;
    }
    painter->setPen(colour);
    const qreal y = box.y() + (box.height() - (laid.line.isValid() ? laid.line.height() : 0)) / 2;
    if (laid.line.isValid() && keep < text.size()) {
      // The break leaves the spaces before it hanging: the ellipsis follows
      // the last character drawn. Never half of a surrogate pair.
      while (keep > 0 && text.at(keep - 1).isSpace()) --keep;
      if (keep > 0 && keep < text.size() && text.at(keep).isLowSurrogate()) --keep;
      const QPointF origin(box.x(), y);
      if (keep > 0)
        for (const QGlyphRun& run : laid.line.glyphRuns(0, keep)) painter->drawGlyphRun(origin, run);
      painter->setFont(font);
      painter->drawText(QPointF(box.x() + laid.line.cursorToX(keep), y + laid.line.ascent()), ellipsis);
    } else {
      laid.layout->draw(painter, QPointF(box.x(), y));
    }
    painter->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    // As wide as the list shows, beside its scroller when the rows overflow
    // (worked out from the row count: the size is taken once per filling,
    // before the scroller shows).
    const auto* view = qobject_cast<const QAbstractItemView*>(parent());
    if (!view) return QSize(option.rect.width(), kRowHeight);
    const bool overflows = view->model() && view->model()->rowCount() * kRowHeight > view->height();
    const int scroller = overflows ? view->verticalScrollBar()->sizeHint().width() : 0;
    return QSize(view->width() - scroller, kRowHeight);
  }

 private:
  const QPixmap folder_;
};

}  // namespace

struct SearchPanelController::Answer {
  std::uint64_t query = 0;
  std::vector<search::SearchHit> hits;
  std::set<std::string> attached;
  std::size_t indexSize = 0;
};

SearchPanelController::SearchPanelController(Options options) : options_(std::move(options)) {
  MURLA_ASSERT_MAIN_THREAD();
  if (!options_.searchQueue) options_.searchQueue = [](platform::Task t) { platform::WorkerQueue::shared().async(std::move(t)); };
  if (!options_.now) options_.now = [] { return clock::nowSeconds(); };

  debounce_ = std::make_unique<QTimer>();
  debounce_->setSingleShot(true);
  debounce_->setInterval(kDebounce);
  QObject::connect(debounce_.get(), &QTimer::timeout, this, [this] { runQuery(); });
}

void SearchPanelController::ensureWindow() const {
  // Its widgets load the fonts: made when first shown or asked for, not at
  // the service's start.
  if (!window_) const_cast<SearchPanelController*>(this)->buildWindow();
}

void SearchPanelController::buildWindow() {
  window_ = std::make_unique<PanelWindow>();
  field_ = new QLineEdit(window_.get());
  field_->setGeometry(14, 12, 612, 28);
  field_->setFrame(false);
  field_->setMaxLength(kMaxQueryLength);
  field_->setPlaceholderText(qs(std::string(kSearchPlaceholder)));
  QFont fieldFont = field_->font();
  fieldFont.setPointSize(18);
  fieldFont.setWeight(QFont::Light);
  field_->setFont(fieldFont);
  paintOnPanel(field_, QColor(240, 240, 240));
  {
    // The style's placeholder grey is meant for light fields.
    QPalette palette = field_->palette();
    palette.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 150));
    field_->setPalette(palette);
  }
  field_->installEventFilter(this);

  list_ = new QListWidget(window_.get());
  list_->setGeometry(0, 48, kWidth, 340);
  list_->setFocusPolicy(Qt::NoFocus);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setUniformItemSizes(true);
  list_->setItemDelegate(new RowDelegate(list_));
  paintOnPanel(list_, QColor(240, 240, 240));
  list_->viewport()->setAutoFillBackground(false);
  // Every row is cut to the list's width, so there is nothing to scroll
  // sideways (and a bar coming and going with the vertical one would lay the
  // rows out again within the answer that first overflows); the vertical
  // scroller is drawn thin and faint on the dark body instead of the
  // style's light bar.
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setResizeMode(QListView::Adjust);
  list_->verticalScrollBar()->setStyleSheet(QStringLiteral(
      "QScrollBar:vertical { background: transparent; width: 8px; margin: 4px 2px 4px 0; }"
      "QScrollBar::handle:vertical { background: rgba(255, 255, 255, 60); border-radius: 3px; min-height: 24px; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; background: none; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
  list_->viewport()->installEventFilter(this);

  strip_ = new QLabel(QStringLiteral("Indexing\u2026"), window_.get());
  strip_->setGeometry(12, 374, 200, 16);
  paintOnPanel(strip_, QColor(255, 255, 255, 110), 10, QFont::Medium);
  strip_->hide();

  footer_ = new QLabel(window_.get());
  footer_->setGeometry(12, 394, 616, 20);
  paintOnPanel(footer_, QColor(255, 255, 255, 160), 11);

  QObject::connect(field_, &QLineEdit::textEdited, this, [this] {
    expanded_.reset();
    scheduleQuery();
  });
  QObject::connect(list_, &QListWidget::currentRowChanged, this, [this] { updateFooter(); });
}

SearchPanelController::~SearchPanelController() = default;

QWidget* SearchPanelController::window() const {
  ensureWindow();
  return window_.get();
}

QLineEdit* SearchPanelController::field() const {
  ensureWindow();
  return field_;
}

QListWidget* SearchPanelController::list() const {
  ensureWindow();
  return list_;
}

QLabel* SearchPanelController::footer() const {
  ensureWindow();
  return footer_;
}

QLabel* SearchPanelController::scanningStrip() const {
  ensureWindow();
  return strip_;
}

bool SearchPanelController::isVisible() const { return window_ && window_->isVisible(); }

void SearchPanelController::attachHost(std::weak_ptr<ports::SearchPanelHost> host) {
  MURLA_ASSERT_MAIN_THREAD();
  host_ = std::move(host);
  auto h = host_.lock();
  corpusSource_ = h ? h->corpusSource() : nullptr;
}

void SearchPanelController::registerHotkey() {
  MURLA_ASSERT_MAIN_THREAD();
  hotkey_.reset();
  const auto chord = keys::chordFor(kSearchKeyCode, kSearchModifiers);
  std::string why;
  QPointer<SearchPanelController> self(this);
  if (chord) {
    hotkey_ = platform::GlobalHotkey::create(
        *chord,
        [self](const platform::HotkeyPress& press) {
          if (!self) return;
          if (self->isVisible()) self->hide();
          else self->openAt(press.time);
        },
        &why);
  }
  if (!hotkey_) {
    const std::string line =
        "[search] failed to register " + keys::linuxChordLabel(kSearchKeyCode, kSearchModifiers) + "\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
    Log::shared()->child({{"class", "SearchPanelController"}, {"method", "registerHotkey"}})
        ->warn("search hot key not registered", {{"cause", why}});
  }
}

void SearchPanelController::toggle() {
  MURLA_ASSERT_MAIN_THREAD();
  if (isVisible()) hide();
  else open();
}

void SearchPanelController::openAt(std::uint32_t userTime) {
  MURLA_ASSERT_MAIN_THREAD();
  ensureWindow();
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (screen) {
    // The panel's lower edge sits 62% of the way up the visible area,
    // centred across it.
    const QRect f = screen->availableGeometry();
    const int top = std::max(f.y(), f.y() + static_cast<int>(f.height() * 0.38) - kHeight);
    window_->setGeometry(f.x() + f.width() / 2 - kWidth / 2, top, kWidth, kHeight);
  }
  if (!isVisible()) {
    QWidget* active = QApplication::activeWindow();
    focusBefore_ = active == window_.get() ? nullptr : active;
  }
  // Summoned by its chord, the tray or the socket: not a window to cycle to.
  platform::keepOutOfWindowLists(window_->winId(), window_->isVisible());
  window_->show();
  window_->raise();
  window_->activateWindow();
  platform::activateX11Window(window_->winId(), userTime);
  field_->setFocus(Qt::ActiveWindowFocusReason);
  field_->selectAll();
  runQuery();
}

void SearchPanelController::hide() {
  debounce_->stop();
  if (window_) window_->hide();
  if (focusBefore_ && focusBefore_->isVisible()) focusBefore_->activateWindow();
  focusBefore_ = nullptr;
}

void SearchPanelController::scheduleQuery() { debounce_->start(); }

void SearchPanelController::runQuery() {
  debounce_->stop();
  const std::uint64_t query = counter_.start();
  auto host = host_.lock();
  if (!host) return;
  Answer answer;
  answer.query = query;
  answer.attached = host->currentAttachedIds();
  QPointer<SearchPanelController> self(this);
  options_.searchQueue([self, answer = std::move(answer), text = field_ ? field_->text().toStdString() : std::string(),
                        source = corpusSource_, now = options_.now(), scoring = options_.scoring]() mutable {
    const auto corpus = source ? source() : nullptr;
    if (corpus) {
      answer.indexSize = corpus->size();
      answer.hits = search::Searcher::search(*corpus, text, answer.attached, now, scoring.get());
    }
    platform::postMain([self, answer = std::move(answer)] {
      if (self) self->apply(answer);
    });
  });
  platform::postMainAfter(kProgressCheck, [self, query] {
    if (self) self->checkProgress(query);
  });
}

void SearchPanelController::apply(const Answer& answer) {
  if (!counter_.isCurrent(answer.query)) {
    ++dropped_;
    return;
  }
  results_ = narrowedTo(answer.hits, expanded_);
  attachedForRender_ = answer.attached;
  indexSize_ = answer.indexSize;
  reload();
  if (onAnswerApplied) onAnswerApplied();
}

void SearchPanelController::reload() {
  ensureWindow();
  // One layout and one footer update for the whole list.
  list_->setUpdatesEnabled(false);
  const QSignalBlocker quiet(list_);
  list_->clear();
  if (results_.empty()) {
    auto* item = new QListWidgetItem(qs(emptyStateText(field_->text().toStdString(), indexSize_ > 0)));
    item->setFlags(Qt::ItemIsEnabled);
    item->setData(KindRole, static_cast<int>(PanelRowKind::empty));
    list_->addItem(item);
  } else {
    const double now = options_.now();
    for (const auto& hit : results_) {
      const SearchRowView view = searchRowView(hit, attachedForRender_, now);
      auto* item = new QListWidgetItem(qs(view.text));
      QVariantList bold;
      for (std::int64_t at : view.bold) bold.push_back(static_cast<int>(at));
      item->setData(BoldRole, bold);
      item->setData(KindRole, static_cast<int>(view.kind == SearchRowKind::project ? PanelRowKind::project
                                                                                    : PanelRowKind::session));
      list_->addItem(item);
    }
    list_->setCurrentRow(0);
  }
  list_->setUpdatesEnabled(true);
  paintPending_ = true;
  updateFooter();
}

std::optional<int> SearchPanelController::selectedRow() const {
  if (!list_) return std::nullopt;
  const int row = list_->currentRow();
  if (row < 0 || row >= static_cast<int>(results_.size())) return std::nullopt;
  return row;
}

void SearchPanelController::updateFooter() {
  if (!footer_) return;
  const auto row = selectedRow();
  if (!row) {
    footer_->clear();
    return;
  }
  footer_->setText(qs(footerText(&results_[static_cast<std::size_t>(*row)])));
  strip_->hide();
}

void SearchPanelController::checkProgress(std::uint64_t query) {
  auto host = host_.lock();
  if (!host || !counter_.isCurrent(query)) return;
  const ports::IndexProgress p = host->indexProgress();
  if (!p.inFlight) return;
  ensureWindow();
  strip_->setText(QStringLiteral("Indexing\u2026 (%1 / %2)").arg(p.done).arg(p.total));
  strip_->show();
}

void SearchPanelController::moveSelection(int delta) {
  const auto row = movedSelection(selectedRow(), delta, static_cast<int>(results_.size()));
  if (!row) return;
  list_->setCurrentRow(*row);
  list_->scrollToItem(list_->item(*row));
}

void SearchPanelController::activateSelected() {
  const auto row = selectedRow();
  if (!row) return;
  const search::SearchHit& hit = results_[static_cast<std::size_t>(*row)];
  if (const auto* project = std::get_if<search::ProjectHit>(&hit)) {
    if (expanded_ == project->name) expanded_.reset();
    else expanded_ = project->name;
    runQuery();
    return;
  }
  const search::SessionMeta session = std::get<search::SessionHit>(hit).session;
  hide();
  if (auto host = host_.lock()) host->attachSession(session.sessionId, session.cwd);
}

void SearchPanelController::copySelectedId() {
  const auto row = selectedRow();
  if (!row) return;
  const auto* hit = std::get_if<search::SessionHit>(&results_[static_cast<std::size_t>(*row)]);
  if (!hit) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(qs(hit->session.sessionId));
}

bool SearchPanelController::eventFilter(QObject* watched, QEvent* event) {
  if (list_ && watched == list_->viewport() && event->type() == QEvent::Paint && paintPending_) {
    const bool handled = QObject::eventFilter(watched, event);
    paintPending_ = false;
    if (onRowsPainted) QTimer::singleShot(0, this, [this] {
        if (onRowsPainted) onRowsPainted();
      });
    return handled;
  }
  if (watched != field_ || event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  switch (key->key()) {
    case Qt::Key_Down: moveSelection(1); return true;
    case Qt::Key_Up: moveSelection(-1); return true;
    case Qt::Key_Escape: hide(); return true;
    case Qt::Key_Return:
    case Qt::Key_Enter: activateSelected(); return true;
    default: break;
  }
  // Ctrl+C copies the selected session's id, unless there is text selected
  // in the line to copy.
  if (key->matches(QKeySequence::Copy) && !field_->hasSelectedText()) {
    copySelectedId();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace murla::menubar
