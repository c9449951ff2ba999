#include "dictation/x11_paste_backend.h"

#include "core/check_recorder.h"
#include "core/text.h"
#include "platform/dispatch.h"
#include "platform/x11_input.h"
#include "platform/x11_selection.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace murla::dictation {

namespace {

using Formats = std::vector<std::pair<std::string, std::string>>;

// Targets that name no data of the owner's: requests, bookkeeping, server
// resources, or text in encodings that UTF8_STRING already carries.
bool isDataTarget(const std::string& target) {
  static const std::set<std::string> notData{
      "TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY",
      "TEXT", "COMPOUND_TEXT", "PIXMAP", "BITMAP", "DRAWABLE", "COLORMAP", "WINDOW", "ATOM"};
  return !notData.count(target);
}

platform::X11Selection selectionOf(QClipboard::Mode mode) {
  return mode == QClipboard::Selection ? platform::X11Selection::primary : platform::X11Selection::clipboard;
}

std::string nameOf(QClipboard::Mode mode) { return mode == QClipboard::Selection ? "PRIMARY selection" : "clipboard"; }

}  // namespace

// What one clipboard held, or why it could not be kept.
struct X11PasteBackend::Snapshot {
  enum class Kept { whole, tooLarge, unanswered };
  QClipboard::Mode mode = QClipboard::Clipboard;
  Kept kept = Kept::whole;
  std::string why;  // unanswered: what went wrong
  Formats formats;  // Qt's names for them ("text/plain" for the text)
};

namespace {

using Snapshot = X11PasteBackend::Snapshot;

// Our own clipboard, from Qt's copy: no other program is asked.
Snapshot fromQt(QClipboard::Mode mode, std::size_t limit) {
  Snapshot snap;
  snap.mode = mode;
  const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode);
  if (!data) return snap;
  std::size_t total = 0;
  for (const QString& format : data->formats()) {
    QByteArray bytes = data->data(format);
    total += static_cast<std::size_t>(bytes.size());
    if (total > limit) {
      snap.kept = Snapshot::Kept::tooLarge;
      snap.formats.clear();
      return snap;
    }
    snap.formats.emplace_back(format.toStdString(), bytes.toStdString());
  }
  return snap;
}

// Another program's clipboard, asked for every data target by `deadline`.
// The text comes as UTF8_STRING (else STRING) under Qt's "text/plain", so
// that Qt offers it again in all its text targets. A target the owner
// refuses is left out; silence past the deadline loses the whole snapshot.
Snapshot fromX(platform::X11SelectionReader* reader, QClipboard::Mode mode, platform::X11SelectionReader::Deadline deadline,
               std::size_t limit) {
  Snapshot snap;
  snap.mode = mode;
  const auto unanswered = [&](std::string why) {
    snap.kept = Snapshot::Kept::unanswered;
    snap.why = std::move(why);
    snap.formats.clear();
    return snap;
  };
  if (!reader) return unanswered("the X server could not be reached");
  const platform::X11Selection which = selectionOf(mode);
  if (!reader->hasOwner(which)) return snap;
  const std::string budget = std::to_string(X11PasteBackend::kSnapshotBudget.count()) + " ms";
  platform::X11ReadFailure why = platform::X11ReadFailure::refused;
  const std::vector<std::string> targets = reader->targets(which, deadline, &why);
  const auto silent = [](platform::X11ReadFailure f) {
    return f == platform::X11ReadFailure::noAnswer || f == platform::X11ReadFailure::unfinished;
  };
  if (targets.empty() && silent(why)) {
    return unanswered("its owner did not answer in full within " + budget);
  }
  const std::set<std::string> offered(targets.begin(), targets.end());
  const std::string textTarget = offered.count("UTF8_STRING") ? "UTF8_STRING"
                                 : offered.count("text/plain") ? "text/plain"
                                 : offered.count("STRING")     ? "STRING"
                                                               : "";
  std::set<std::string> taken;
  std::size_t total = 0;
  for (const std::string& target : targets) {
    if (!isDataTarget(target)) continue;
    const bool text = target == "UTF8_STRING" || target == "STRING" || target == "text/plain";
    if (text && target != textTarget) continue;
    const std::string format = text ? "text/plain" : target;
    if (!taken.insert(format).second) continue;
    why = platform::X11ReadFailure::refused;
    std::optional<std::string> bytes = reader->read(which, target, deadline, &why);
    if (!bytes) {
      if (silent(why)) {
        return unanswered("its owner did not answer in full within " + budget);
      }
      if (why == platform::X11ReadFailure::tooLarge) {
        snap.kept = Snapshot::Kept::tooLarge;
        snap.formats.clear();
        return snap;
      }
      continue;  // refused, or the owner let go meanwhile: nothing to keep
    }
    if (target == "STRING") *bytes = text::fromLatin1(*bytes);
    total += bytes->size();
    if (total > limit) {
      snap.kept = Snapshot::Kept::tooLarge;
      snap.formats.clear();
      return snap;
    }
    snap.formats.emplace_back(format, std::move(*bytes));
  }
  return snap;
}

bool ownedHere(QClipboard::Mode mode);

void restore(const Snapshot& snap) {
  // Someone else took the selection while the paste was out (the user
  // copied something): theirs is newer than what was saved.
  if (!ownedHere(snap.mode)) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (snap.formats.empty()) {
    clipboard->clear(snap.mode);
    return;
  }
  auto* data = new QMimeData;
  for (const auto& [format, bytes] : snap.formats) {
    data->setData(QString::fromStdString(format), QByteArray::fromStdString(bytes));
  }
  clipboard->setMimeData(data, snap.mode);
}

// Asks the server: after a claim the server ignored, Qt still believes it
// owns the selection, and its stale copy would be taken for the user's.
bool ownedHere(QClipboard::Mode mode) {
  if (auto owned = platform::qtOwnsSelection(mode == QClipboard::Selection ? "PRIMARY" : "CLIPBOARD")) return *owned;
  QClipboard* clipboard = QGuiApplication::clipboard();
  return mode == QClipboard::Selection ? clipboard->ownsSelection() : clipboard->ownsClipboard();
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
  bool saving = true;  // the snapshot is still being taken
  std::vector<Snapshot> snapshots;
  std::unique_ptr<platform::X11SelectionWatch> watch;
  std::vector<std::function<void(bool)>> after;
  int generation = 0;
  PasteRefused onRefused;
};

namespace {

// Leaves `text` in PRIMARY, where a middle click pastes it; a claim the
// server ignored (a stale time) is made once more with a fresh one. Tells
// `then` whether PRIMARY holds it.
void keepInPrimary(const std::string& text, std::function<void(bool kept)> then, bool retried = false) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Selection);
  if (ownedHere(QClipboard::Selection) || retried) {
    then(ownedHere(QClipboard::Selection));
    return;
  }
  platform::refreshQtServerTime(X11PasteBackend::kServerTimePatience,
                                [text, then = std::move(then)](bool) mutable { keepInPrimary(text, std::move(then), true); });
}

}  // namespace

X11PasteBackend::X11PasteBackend(std::shared_ptr<platform::SerialQueue> snapshots) : snapshots_(std::move(snapshots)) {
  if (!snapshots_) throw std::invalid_argument("the paste's snapshot queue is not set");
}
X11PasteBackend::~X11PasteBackend() = default;

std::shared_ptr<X11PasteBackend> X11PasteBackend::create(std::shared_ptr<platform::SerialQueue> snapshots) {
  MURLA_ASSERT_MAIN_THREAD();
  return std::shared_ptr<X11PasteBackend>(new X11PasteBackend(std::move(snapshots)));
}

bool X11PasteBackend::canPostKeys() {
  MURLA_ASSERT_MAIN_THREAD();
  return platform::X11KeyPoster::shared().available();
}

void X11PasteBackend::paste(const std::string& text, PasteKeys keys, PasteRefused onRefused) {
  MURLA_ASSERT_MAIN_THREAD();
  std::weak_ptr<X11PasteBackend> weak = weak_from_this();
  if (pending_ && pending_->saving) {  // one paste at a time: this one waits its turn
    pending_->after.push_back([weak, text, keys, onRefused](bool) {
      if (auto self = weak.lock()) self->paste(text, keys, onRefused);
    });
    return;
  }
  if (pending_) finish(false);  // a paste still in flight gets its clipboard back first
  static int generations = 0;
  pending_ = std::make_unique<Pending>();
  const int generation = pending_->generation = ++generations;
  pending_->onRefused = std::move(onRefused);

  const bool primary = keys == PasteKeys::shiftInsert;
  std::vector<Snapshot> snapshots;
  std::vector<QClipboard::Mode> foreign;
  for (QClipboard::Mode mode : primary ? std::vector{QClipboard::Clipboard, QClipboard::Selection}
                                       : std::vector{QClipboard::Clipboard}) {
    if (ownedHere(mode)) {
      snapshots.push_back(fromQt(mode, kSnapshotLimit));
    } else {
      foreign.push_back(mode);
    }
  }
  if (foreign.empty()) {
    saved(text, keys, std::move(snapshots));
    return;
  }
  snapshots_->async([weak, generation, text, keys, snapshots = std::move(snapshots), foreign]() mutable {
    const auto deadline = std::chrono::steady_clock::now() + kSnapshotBudget;
    auto reader = platform::X11SelectionReader::open();
    for (QClipboard::Mode mode : foreign) snapshots.push_back(fromX(reader.get(), mode, deadline, kSnapshotLimit));
    reader.reset();
    platform::postMain([weak, generation, text, keys, snapshots = std::move(snapshots)]() mutable {
      auto self = weak.lock();
      if (self && self->pending_ && self->pending_->generation == generation) {
        self->saved(text, keys, std::move(snapshots));
      }
    });
  });
}

void X11PasteBackend::saved(const std::string& text, PasteKeys keys, std::vector<Snapshot> snapshots) {
  for (const Snapshot& snap : snapshots) {
    if (snap.kept == Snapshot::Kept::whole) continue;
    std::string why;
    if (snap.kept == Snapshot::Kept::tooLarge) {
      why = "the " + nameOf(snap.mode) + " holds more than " + std::to_string(kSnapshotLimit >> 20) +
            " MiB, which could not be put back";
      selftest::writeStderrLine("[paster] " + why + "; paste was dropped");
    } else {
      // Pasting anyway would overwrite what the user copied with no way back.
      why = "the " + nameOf(snap.mode) + " could not be saved (" + snap.why + ")";
      selftest::writeStderrLine("[paster] " + why + "; it was left alone and the text was not typed");
    }
    refuse(text, why);  // nothing was replaced: nothing to put back
    return;
  }
  pending_->saving = false;
  pending_->snapshots = std::move(snapshots);
  const bool primary = keys == PasteKeys::shiftInsert;
  const int generation = pending_->generation;
  std::weak_ptr<X11PasteBackend> weak = weak_from_this();
  pending_->watch = std::make_unique<platform::X11SelectionWatch>(primary ? "PRIMARY" : "CLIPBOARD", [weak, generation] {
    auto self = weak.lock();
    if (self && self->pending_ && self->pending_->generation == generation) self->finish(true);
  });
  claimAndType(text, keys, false);
}

void X11PasteBackend::claimAndType(const std::string& text, PasteKeys keys, bool retried) {
  const bool primary = keys == PasteKeys::shiftInsert;
  const QString qtext = QString::fromStdString(text);
  QGuiApplication::clipboard()->setText(qtext, QClipboard::Clipboard);
  if (primary) QGuiApplication::clipboard()->setText(qtext, QClipboard::Selection);
  const bool claimed = ownedHere(QClipboard::Clipboard) && (!primary || ownedHere(QClipboard::Selection));

  const int generation = pending_->generation;
  std::weak_ptr<X11PasteBackend> weak = weak_from_this();
  const auto resolve = [weak, generation](bool served) {
    auto self = weak.lock();
    if (self && self->pending_ && self->pending_->generation == generation) self->finish(served);
  };
  if (!claimed && !retried) {
    // A claim stamped with a stale time is ignored by the server, and the
    // keys would paste what the other program holds: once Qt has read a
    // fresh time, claim again. A newer paste may take over meanwhile.
    platform::refreshQtServerTime(kServerTimePatience, [weak, generation, text, keys](bool) {
      auto self = weak.lock();
      if (self && self->pending_ && self->pending_->generation == generation) self->claimAndType(text, keys, true);
    });
    return;
  }
  if (!claimed) {
    const std::string why =
        "the " + nameOf(primary ? QClipboard::Selection : QClipboard::Clipboard) + " could not be taken over";
    selftest::writeStderrLine("[paster] " + why + "; the text was not typed");
    refuse(text, why);  // puts back what was saved
    return;
  }

  platform::X11KeyPoster::shared().post(chordOf(keys), kModifierPatience, [resolve, weak, generation, text](bool posted) {
    if (!posted) {
      const std::string why = "a modifier key stayed held (or XTest refused the keys)";
      selftest::writeStderrLine("[paster] " + why + "; paste was dropped");
      auto self = weak.lock();
      if (self && self->pending_ && self->pending_->generation == generation) self->refuse(text, why);
      return;
    }
    platform::postMainAfter(kRestoreWait, [resolve] { resolve(false); });
  });
}

void X11PasteBackend::refuse(const std::string& text, std::string why) {
  PasteRefused told = pending_ ? std::move(pending_->onRefused) : PasteRefused{};
  finish(false);
  keepInPrimary(text, [told = std::move(told), why = std::move(why)](bool kept) {
    if (told) told({why, kept});
  });
}

void X11PasteBackend::finish(bool served) {
  std::unique_ptr<Pending> done = std::move(pending_);
  lastServed_ = served;
  for (const Snapshot& snap : done->snapshots) restore(snap);
  for (auto& then : done->after) then(served);
}

void X11PasteBackend::runAfterPaste(std::function<void(bool)> then) {
  MURLA_ASSERT_MAIN_THREAD();
  if (pending_) {
    pending_->after.push_back(std::move(then));
    return;
  }
  then(lastServed_);
}

void X11PasteBackend::pressReturn() {
  MURLA_ASSERT_MAIN_THREAD();
  runAfterPaste([](bool served) {
    if (!served) {
      selftest::writeStderrLine("[paster] the paste was not taken; Return was dropped");
      return;
    }
    platform::X11KeyPoster::shared().post({{}, "Return"}, kModifierPatience, {});
  });
}

}  // namespace murla::dictation
