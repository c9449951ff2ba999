/*
 * Runs one model download at a time and ties it to optional windows. start() builds the progress
 * dialog, gives ModelDownloader its callbacks and keeps the handle, which doubles as the running
 * flag. The finishing callback clears the handle and, when a shown download failed without being
 * cancelled, offers Retry, which calls start() again. The callbacks hold weak links to this object
 * and its widgets, since either may be gone before they run.
 */
#include "dictation/model_download_window.h"

#include "core/json.h"
#include "core/log.h"
#include "dictation/model/whisper_model.h"
#include "platform/dispatch.h"
#include "platform/focus_ring.h"

#include <QMessageBox>
#include <QProgressDialog>

#include <atomic>

namespace murla::dictation {

// Emptied before the cancel, so that an answer the cancel brings about already finds nobody.
ModelDownloadWindows::~ModelDownloadWindows() {
  *self_ = nullptr;
  if (handle_) handle_->cancel();
}

void ModelDownloadWindows::start(bool shown, QWidget* parent) {
  MURLA_ASSERT_MAIN_THREAD();
  if (handle_) return;
  auto log = Log::shared()->child({{"class", "AppCoordinator"}, {"method", "beginModelDownload"}});
  log->info("dictation model download started");
  QPointer<QWidget> owner(parent);
  QPointer<QProgressDialog> box;
  if (shown) {
    const std::string label = "Fetching " + std::string(WhisperModel::kName) + " (" + WhisperModel::shortSize() +
                              "). This usually takes 30 to 90 seconds.";
    box = new QProgressDialog(QString::fromStdString(label), QStringLiteral("Cancel"), 0, 0,
                              parent);  // no size yet: it keeps moving
    box->setWindowTitle(QStringLiteral("Downloading Whisper model"));
    if (parent) box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setMinimumDuration(0);
    box->setAutoClose(false);
    box->setAutoReset(false);
    platform::markFocusIn(box);
  }
  // Shared by the callbacks because the main queue sets it while the download's queue reads it.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // Reports come on the download's queue; the bar moves on the main queue.
  auto progress = [box, cancelled](std::int64_t written, std::int64_t expected) {
    if (*cancelled || expected < 1) return;
    platform::postMain([box, written, expected] {
      if (!box) return;
      // Leaves the busy display of the 0 to 0 range for thousandths: 233 of 466 MiB gives 500.
      box->setMaximum(1000);
      box->setValue(static_cast<int>(1000 * written / expected));
    });
  };
  std::weak_ptr<ModelDownloadWindows*> weak = self_;
  handle_ = ModelDownloader::start(
      *queue_, request_, progress, [weak, log, box, cancelled, shown, owner](std::optional<ModelDownloadError> error) {
        // Closing the progress window counts as its Cancel: whether the
        // user cancelled is read before it goes.
        const bool userCancelled = *cancelled;
        if (box) {
          // QProgressDialog emits canceled when it is closed; left connected, this close would run
          // the cancel handler.
          QObject::disconnect(box.data(), &QProgressDialog::canceled, nullptr, nullptr);
          box->close();
        }
        auto alive = weak.lock();
        if (!alive || !*alive) return;
        ModelDownloadWindows& self = **alive;
        // Must go before the failure box: start() returns at once while a handle is set, so Retry
        // would do nothing.
        self.handle_.reset();
        if (!error) {
          log->info("dictation model installed");
          return;
        }
        log->warn("dictation model download failed", {{"result", {{"error", error->description()}}}});
        if (!shown || userCancelled || error->kind == ModelDownloadError::Kind::cancelled) return;
        auto* failed = new QMessageBox(QMessageBox::Warning, QStringLiteral("Model download failed"),
                                       QString::fromStdString(error->message) +
                                           QStringLiteral("\n\nCheck your internet connection, then retry."),
                                       QMessageBox::Retry | QMessageBox::Cancel, owner.data());
        failed->setAttribute(Qt::WA_DeleteOnClose);
        platform::markFocusIn(failed);
        if (owner) failed->setWindowModality(Qt::WindowModal);
        // The box can outlive this object, so it is looked up again when the answer comes.
        QObject::connect(failed, &QMessageBox::finished, [weak, owner](int answer) {
          auto again = weak.lock();
          if (answer == QMessageBox::Retry && again && *again) (*again)->start(true, owner.data());
        });
        failed->show();
      });
  if (box) {
    QObject::connect(box.data(), &QProgressDialog::canceled, [weak, cancelled, box] {
      *cancelled = true;
      auto alive = weak.lock();
      if (alive && *alive && (*alive)->handle_) (*alive)->handle_->cancel();
      if (box) box->close();
    });
    box->show();
  }
}

}  // namespace murla::dictation
