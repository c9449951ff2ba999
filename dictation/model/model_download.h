#pragma once
// Fetches the dictation model (WhisperModel) to where the recogniser looks
// for it. The file is pinned: its published SHA-1 and size; the final
// answer after redirects must be a 200 from an https address. It streams to
// a temporary file beside the model after a free-space check and replaces
// the model only once it verifies, so a failed or cancelled download never
// destroys a working model, and a cancel removes the temporary file.
//
// Downloads run one at a time on a serial queue of their own.

#include "core/verified_download.h"
#include "dictation/model/whisper_model.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace murla::platform {
class SerialQueue;
}

namespace murla::dictation {

struct ModelDownloadError {
  enum class Kind { cancelled, refused, failed };
  Kind kind;
  std::string message;  // what the user reads
  // "CancellationError" for a cancel, else the message.
  std::string description() const;
};

class ModelDownloader {
 public:
  struct Request {
    std::string url = WhisperModel::downloadURL();
    std::string target;  // empty: the recogniser's model path
    download::Checks checks = WhisperModel::checks();
    platform::HttpSession* session = nullptr;
    download::BlockWriter write;
    download::FreeSpace freeSpace;
  };
  using Progress = std::function<void(std::int64_t written, std::int64_t expected)>;

  // Downloads and installs; nothing when the model is in place. Blocks:
  // call it on a queue of its own (a download may take minutes). A stop
  // before the transfer begins sends nothing.
  static std::optional<ModelDownloadError> run(const Request& request, const Progress& progress,
                                               std::stop_token stop);

  // One download running on the queue; cancel() ends it promptly.
  class Handle {
   public:
    void cancel() { stop_.request_stop(); }

   private:
    friend class ModelDownloader;
    std::stop_source stop_;
  };
  // Runs `request` on `queue`; `progress` is called on the queue's thread
  // (hop to the main queue for the screen), `done` on the main queue.
  static std::shared_ptr<Handle> start(platform::SerialQueue& queue, Request request, Progress progress,
                                       std::function<void(std::optional<ModelDownloadError>)> done);
};

}  // namespace murla::dictation
