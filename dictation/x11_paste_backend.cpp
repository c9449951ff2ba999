#include "dictation/x11_paste_backend.h"

#include "core/check_recorder.h"
#include "platform/dispatch.h"
#include "platform/x11_input.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <vector>

namespace murla::dictation {

namespace {

struct Snapshot {
  QClipboard::Mode mode = QClipboard::Clipboard;
  std::vector<std::pair<QString, QByteArray>> formats;
};

// Every format of one clipboard, or nothing when they exceed the limit.
std::optional<Snapshot> takeSnapshot(QClipboard::Mode mode, std::size_t limit) {
  Snapshot snap;
  snap.mode = mode;
  const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode);
  if (!data) return snap;
  std::size_t total = 0;
  for (const QString& format : data->formats()) {
    QByteArray bytes = data->data(format);
    total += static_cast<std::size_t>(bytes.size());
    if (total > limit) return std::nullopt;
    snap.formats.emplace_back(format, std::move(bytes));
  }
  return snap;
}

void restore(const Snapshot& snap) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (snap.formats.empty()) {
    clipboard->clear(snap.mode);
    return;
  }
  auto* data = new QMimeData;
  for (const auto& [format, bytes] : snap.formats) data->setData(format, bytes);
  clipboard->setMimeData(data, snap.mode);
}

platform::PostedChord chordOf(PasteKeys keys) {
  switch (keys) {
    case PasteKeys::ctrlShiftV: return {{"Control_L", "Shift_L"}, "v"};
    case PasteKeys::shiftInsert: return {{"Shift_L"}, "Insert"};
    case PasteKeys::ctrlV: break;
  }
  return {{"Control_L"}, "v"};
}

}  // namespace

struct X11PasteBackend::Pending {
  std::vector<Snapshot> snapshots;
  std::unique_ptr<platform::X11SelectionWatch> watch;
  std::vector<std::function<void(bool)>> after;
  int generation = 0;
};

X11PasteBackend::X11PasteBackend() = default;
X11PasteBackend::~X11PasteBackend() = default;

std::shared_ptr<X11PasteBackend> X11PasteBackend::create() {
  return std::shared_ptr<X11PasteBackend>(new X11PasteBackend());
}

bool X11PasteBackend::canPostKeys() { return platform::X11KeyPoster::shared().available(); }

void X11PasteBackend::paste(const std::string& text, PasteKeys keys) {
  if (pending_) finish(false);  // a paste still in flight gets its clipboard back first
  const bool primary = keys == PasteKeys::shiftInsert;
  std::vector<Snapshot> snapshots;
  for (QClipboard::Mode mode : primary ? std::vector{QClipboard::Clipboard, QClipboard::Selection}
                                       : std::vector{QClipboard::Clipboard}) {
    auto snap = takeSnapshot(mode, kSnapshotLimit);
    if (!snap) {
      selftest::writeStderrLine("[paster] the clipboard holds more than " + std::to_string(kSnapshotLimit >> 20) +
                                " MiB, which could not be put back; paste was dropped");
      return;
    }
    snapshots.push_back(std::move(*snap));
  }
  static int generations = 0;
  pending_ = std::make_unique<Pending>();
  pending_->snapshots = std::move(snapshots);
  const int generation = pending_->generation = ++generations;
  std::weak_ptr<X11PasteBackend> weak = weak_from_this();
  const auto resolve = [weak, generation](bool served) {
    auto self = weak.lock();
    if (self && self->pending_ && self->pending_->generation == generation) self->finish(served);
  };
  pending_->watch = std::make_unique<platform::X11SelectionWatch>(primary ? "PRIMARY" : "CLIPBOARD",
                                                                  [resolve] { resolve(true); });
  const QString qtext = QString::fromStdString(text);
  QGuiApplication::clipboard()->setText(qtext, QClipboard::Clipboard);
  if (primary) QGuiApplication::clipboard()->setText(qtext, QClipboard::Selection);

  platform::X11KeyPoster::shared().post(chordOf(keys), kModifierPatience, [resolve](bool posted) {
    if (!posted) {
      selftest::writeStderrLine("[paster] a modifier key stayed held (or XTest refused the keys); paste was dropped");
      resolve(false);
      return;
    }
    platform::postMainAfter(kRestoreWait, [resolve] { resolve(false); });
  });
}

void X11PasteBackend::finish(bool served) {
  std::unique_ptr<Pending> done = std::move(pending_);
  lastServed_ = served;
  for (const Snapshot& snap : done->snapshots) restore(snap);
  for (auto& then : done->after) then(served);
}

void X11PasteBackend::runAfterPaste(std::function<void(bool)> then) {
  if (pending_) {
    pending_->after.push_back(std::move(then));
    return;
  }
  then(lastServed_);
}

void X11PasteBackend::pressReturn() {
  runAfterPaste([](bool served) {
    if (!served) {
      selftest::writeStderrLine("[paster] the paste was not taken; Return was dropped");
      return;
    }
    platform::X11KeyPoster::shared().post({{}, "Return"}, kModifierPatience, {});
  });
}

}  // namespace murla::dictation
