/*
 * Turns a model request into a verified download and its failures into words for the user. The
 * blocking run refuses early, fills in defaults, hands the transfer to download::install and maps
 * what comes back. The asynchronous start puts run on the caller's queue and posts the outcome to
 * the main queue, with a stop token linking the returned handle to the work.
 */
#include "dictation/model/model_download.h"

#include "dictation/model/whisper_recognizer.h"
#include "platform/dispatch.h"

namespace murla::dictation {

std::string ModelDownloadError::description() const {
  return kind == Kind::cancelled ? "CancellationError" : message;
}

std::optional<ModelDownloadError> ModelDownloader::run(const Request& request, const Progress& progress,
                                                       std::stop_token stop) {
  // Catches a download cancelled while it still waited in the queue, before the address is even
  // looked at.
  if (stop.stop_requested()) return ModelDownloadError{ModelDownloadError::Kind::cancelled, "cancelled"};
  if (!WhisperModel::isAllowedAddress(request.url))
    return ModelDownloadError{ModelDownloadError::Kind::refused,
                              "Couldn't download the dictation model: " + request.url + " is not an https address"};
  download::Request r;
  r.url = request.url;
  r.target = request.target.empty() ? WhisperCppRecognizer::modelPath() : request.target;
  r.checks = request.checks;
  // Narrows the caller's check: a redirect's end must pass both it and the model's own rule, which
  // also compares the starting address. That address is captured by value, so the check does not
  // depend on `request`.
  if (auto inner = request.checks.acceptFinalUrl)
    r.checks.acceptFinalUrl = [inner, start = request.url](const std::string& final) {
      return inner(final) && WhisperModel::acceptsFinal(start, final);
    };
  r.session = request.session;
  r.progress = progress;
  r.stop = std::move(stop);
  r.write = request.write;
  r.freeSpace = request.freeSpace;
  const std::optional<download::Failure> failed = download::install(r);
  if (!failed) return std::nullopt;
  using K = download::Failure::Kind;
  switch (failed->kind) {
    case K::cancelled: return ModelDownloadError{ModelDownloadError::Kind::cancelled, "cancelled"};
    case K::refused:
    case K::digest:
    case K::tooSmall:
    case K::tooLarge:
      // A digest mismatch gets fixed words; the other refusals keep the installer's message.
      return ModelDownloadError{ModelDownloadError::Kind::refused,
                                "Couldn't download the dictation model: " +
                                    (failed->kind == K::digest ? std::string("the file is not the expected model")
                                                               : failed->message)};
    default:
      return ModelDownloadError{ModelDownloadError::Kind::failed,
                                "Couldn't download the dictation model: " + failed->message};
  }
}

std::shared_ptr<ModelDownloader::Handle> ModelDownloader::start(
    platform::SerialQueue& queue, Request request, Progress progress,
    std::function<void(std::optional<ModelDownloadError>)> done) {
  auto handle = std::make_shared<Handle>();
  // The token shares ownership of the stop state, so dropping the handle neither cancels the
  // download nor leaves the token dangling.
  queue.async([request = std::move(request), progress = std::move(progress), done = std::move(done),
                 stop = handle->stop_.get_token()] {
    std::optional<ModelDownloadError> outcome = run(request, progress, stop);
    platform::postMain([done, outcome = std::move(outcome)] {
      if (done) done(outcome);
    });
  });
  return handle;
}

}  // namespace murla::dictation
