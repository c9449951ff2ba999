#pragma once
// What the settings and welcome window tests share: a scratch lexicon and
// preview per test, the state file written and read back, the pane opened
// through a controller, and the captures the windows are grabbed into.
#include "ports/caption_appearance.h"
#include "core/activation_policy.h"
#include "core/files.h"
#include "core/json.h"
#include "core/notification_center.h"
#include "core/service_state.h"
#include "core/state_store.h"
#include "dictation/model/setup_facts.h"
#include "keys/hotkey_config.h"
#include "narration/text/lexicon.h"
#include "platform/dispatch.h"
#include "ports/login_item.h"
#include "ports/paired_devices.h"
#include "settings/model/settings_policy.h"
#include "settings/settings_window.h"
#include "settings/settings_windows.h"
#include "settings/welcome_window.h"
#include "speech/voice_catalog.h"
#include "tests/unit/memory_defaults_store.h"
#include "tests/unit/memory_state_store.h"
#include "tests/unit/store_state_model.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFontDatabase>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QAbstractSpinBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace murla::settings::ui_fixture {

using keys::Binding;
using keys::FunctionKey;
using keys::HotkeyConfig;
using keys::Mode;
namespace fs = std::filesystem;
using PreviewState = VoicePreviewController::State;

inline QString captureDir() {
  const QString dir = QStringLiteral(MURLA_CAPTURE_DIR);
  QDir().mkpath(dir);
  return dir;
}

inline QImage capture(QWidget* widget, const char* name) {
  QImage image = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  const QString path = captureDir() + "/" + name;
  EXPECT_TRUE(image.save(path)) << path.toStdString();
  return image;
}

inline int countPixels(const QImage& image, const QRect& area, const std::function<bool(QColor)>& test) {
  const QRect r = area.intersected(image.rect());
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) n += test(image.pixelColor(x, y)) ? 1 : 0;
  }
  return n;
}

inline bool accentLike(QColor c) { return c.red() > 215 && c.green() > 90 && c.green() < 205 && c.blue() < 140; }

inline QRect rectIn(QWidget* child, QWidget* top) { return QRect(child->mapTo(top, QPoint(0, 0)), child->size()); }

inline std::string readText(const std::string& path) {
  auto text = files::readAll(path);
  return text ? *text : std::string();
}

// The wheel turned one notch down with the pointer at `at` (in `window`),
// as the window system delivers it: to the widget under the pointer, which
// may pass it on to its parents. Returns that widget.
inline QWidget* wheelNotch(QWidget* window, QPoint at) {
  QWidget* under = window->childAt(at);
  if (!under) under = window;
  QWheelEvent wheel(QPointF(under->mapFrom(window, at)), QPointF(window->mapToGlobal(at)), QPoint(), QPoint(0, -120),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  // Straight to notify(), as QTest sends its own input: sendEvent() would
  // make it an application's event, which stays with its receiver.
  QSpontaneKeyEvent::setSpontaneous(&wheel);
  qApp->notify(under, &wheel);
  return under;
}

// The wheel turned down over `area` from its top until it scrolls no
// further, the pointer held still, as a user scrolls a column: at each x of
// `columns` (in `window`) and every 16 pixels down the view. Returns every
// widget the pointer stood over, with their parents.
inline std::set<QWidget*> wheelDownThrough(QWidget* window, QAbstractScrollArea* area, const std::vector<int>& columns) {
  QScrollBar* bar = area->verticalScrollBar();
  std::set<QWidget*> over;
  for (const int x : columns) {
    for (int y = 8; y < area->viewport()->height(); y += 16) {
      bar->setValue(bar->minimum());
      const QPoint at(x, area->viewport()->mapTo(window, QPoint(0, y)).y());
      for (int notch = 0, atEnd = 0; notch < 400 && atEnd < 3; ++notch) {
        for (QWidget* w = wheelNotch(window, at); w; w = w->parentWidget()) over.insert(w);
        if (bar->value() == bar->maximum()) ++atEnd;
      }
    }
  }
  return over;
}

// The controls under `root` that a wheel could change: sliders (not scroll
// bars), drop-downs, spin boxes.
inline std::vector<QWidget*> wheelSettings(QWidget* root) {
  std::vector<QWidget*> found;
  for (QWidget* w : root->findChildren<QWidget*>())
    if ((qobject_cast<QAbstractSlider*>(w) && !qobject_cast<QScrollBar*>(w)) || qobject_cast<QComboBox*>(w) ||
        qobject_cast<QAbstractSpinBox*>(w))
      found.push_back(w);
  return found;
}

// A defaults store that notes the keys written through it.
struct NotingDefaults : ports::DefaultsStore {
  explicit NotingDefaults(ports::DefaultsStore& inner) : inner(inner) {}
  std::optional<double> number(std::string_view key) const override { return inner.number(key); }
  std::optional<std::string> string(std::string_view key) const override { return inner.string(key); }
  std::optional<bool> boolean(std::string_view key) const override { return inner.boolean(key); }
  bool contains(std::string_view key) const override { return inner.contains(key); }
  void setNumber(std::string_view key, double value) override { note(key), inner.setNumber(key, value); }
  void setString(std::string_view key, std::string_view value) override { note(key), inner.setString(key, value); }
  void setBoolean(std::string_view key, bool value) override { note(key), inner.setBoolean(key, value); }
  void remove(std::string_view key) override { note(key), inner.remove(key); }
  Status flush() override { return inner.flush(); }
  void note(std::string_view key) { written.emplace_back(key); }
  ports::DefaultsStore& inner;
  std::vector<std::string> written;
};

// The paired phones a pane lists: `next` at each read.
struct ScriptedDevices : ports::PairedDevices {
  std::optional<std::vector<ports::PairedDevice>> next = std::vector<ports::PairedDevice>{};
  int reads = 0;
  std::optional<std::vector<ports::PairedDevice>> list() override {
    ++reads;
    return next;
  }
};

// The state file's keys as the windows set them, written at once.
inline std::shared_ptr<test_support::StoreStateModel> fileStateModel() {
  return std::make_shared<test_support::StoreStateModel>(std::make_shared<FileStateStore>(ServiceState::path()));
}

inline std::string stateText() { return readText(ServiceState::path()); }

inline Json stateJson() { return Json::parse(stateText(), nullptr, false); }

inline void writeState(const Json& obj) {
  fs::create_directories(fs::path(ServiceState::path()).parent_path());
  ASSERT_TRUE(ServiceState::updateAt(ServiceState::path(), [&](Json& o) { o = obj; }));
}

struct Fixture : ::testing::Test {
  // The setup list asks for the microphone on the queue the program would
  // hand out.
  static void SetUpTestSuite() { dictation::SetupFacts::useQueue(dictation::SetupFacts::makeQueue()); }

  void SetUp() override {
    if (!QFontDatabase::families().contains("DejaVu Sans")) GTEST_SKIP() << "DejaVu Sans is not installed";
    store = defaults.get();
    setupFacts = std::make_shared<dictation::StoredKeySetupFacts>(*store);
    for (auto key : {SettingsWindowPolicy::lastPaneKey, SettingsWindowPolicy::frameKey}) store->remove(key);
    lexiconDir = (fs::temp_directory_path() / ("lex-" + std::to_string(++serial))).string();
    fs::create_directories(lexiconDir);
    writeState(Json{{"voice", "am_onyx"}, {"speed", 1.5}, {"companionKey", "kept"}});
    preview = std::make_shared<VoicePreviewController>(VoicePreviewController::makeSynthesisQueue(),
                                                       lexiconDir + "/previews");  // a cache of its own
    preview->setSynthesizer([](const std::string&, double, const std::string& path, std::stop_token) {
      std::ofstream(path, std::ios::binary).write("RIFF\0\0\0\0WAVE", 12);
    });
    preview->setPlayer([this](const std::string&, std::function<void()> ended) { ends.push_back(ended); });
  }

  PaneContext context() {
    PaneContext c;
    c.store = store;
    c.preview = preview;
    c.lexiconDir = lexiconDir;
    c.state = fileStateModel();
    c.actions.isStartAtLoginEnabled = [this] { return loginEnabled; };
    c.actions.toggleStartAtLogin = [this] { ++loginToggles; };
    c.actions.isAutoUpdateEnabled = [] { return true; };
    c.actions.setAutoUpdateEnabled = [this](bool on) { autoUpdates.push_back(on); };
    c.actions.openHotkeyPicker = [this](ports::HotkeyTarget t) { pickers.push_back(t); };
    c.showWelcome = [this] { ++welcomes; };
    c.dictationSetup = setupFacts;
    return c;
  }

  std::unique_ptr<SettingsWindowController> open(ports::SettingsPane pane) {
    auto controller = std::make_unique<SettingsWindowController>(context());
    controller->showSettings(pane);
    return controller;
  }

  template <typename T>
  T* find(SettingsWindowController& c, const char* name) {
    T* found = c.currentPane()->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  static inline int serial = 0;
  std::shared_ptr<ports::DefaultsStore> defaults = test_support::standardDefaults();
  ports::DefaultsStore* store = nullptr;
  // The session's real facts for the stored key, no dictation running.
  std::shared_ptr<ports::DictationSetupFacts> setupFacts;
  std::string lexiconDir;
  std::shared_ptr<VoicePreviewController> preview;
  std::vector<std::function<void()>> ends;
  bool loginEnabled = false;
  int loginToggles = 0, welcomes = 0;
  std::vector<bool> autoUpdates;
  std::vector<ports::HotkeyTarget> pickers;
};

}  // namespace murla::settings::ui_fixture
