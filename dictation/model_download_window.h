#pragma once
// The dictation model's download as the user meets it: one at a time, either
// quiet (the first start's) or with a window that shows its progress and can
// cancel it, in front of the window that asked for it. A failure of a shown
// download is said in front of that same window, with Retry; a quiet one's
// only in the log. Main queue only.

#include "dictation/model/model_download.h"

#include <QPointer>

#include <functional>
#include <memory>

class QWidget;

namespace murla::dictation {

class ModelDownloadWindows {
 public:
  // The downloads run on `queue`, one after the other.
  explicit ModelDownloadWindows(std::shared_ptr<platform::SerialQueue> queue, ModelDownloader::Request request = {})
      : queue_(std::move(queue)), request_(std::move(request)) {}
  ~ModelDownloadWindows();

  // Does nothing while a download runs.
  void start(bool shown, QWidget* parent = nullptr);
  bool running() const { return handle_ != nullptr; }

 private:
  std::shared_ptr<platform::SerialQueue> queue_;
  ModelDownloader::Request request_;
  std::shared_ptr<ModelDownloader::Handle> handle_;
  // Ends when this object does: a late answer finds nobody.
  std::shared_ptr<ModelDownloadWindows*> self_ = std::make_shared<ModelDownloadWindows*>(this);
};

}  // namespace murla::dictation
