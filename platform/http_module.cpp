// Downloads through Qt's network access: a module of its own, loaded by
// platform/http_session.cpp on the first download, so that Qt Network and
// the Kerberos and proxy libraries under it cost a start nothing.

#include "platform/http_calls.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <memory>

namespace murla::platform {

namespace {

// Qt holds back at most this much unread body per transfer.
constexpr qint64 kReadBufferBytes = 1 << 20;

// The error codes Qt gives a reply whose server answered with an error
// status: the transfer itself went through.
bool isStatusError(QNetworkReply::NetworkError e) {
  switch (e) {
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
      return true;
    default:
      return false;
  }
}

// One transfer, driven by a local event loop on the calling thread.
class Transfer {
 public:
  Transfer(const HttpHandler& handler, std::chrono::milliseconds idleTimeout)
      : handler_(handler), idleTimeout_(idleTimeout) {}

  HttpOutcome run(const std::string& url, std::stop_token stop) {
    if (stop.stop_requested()) return cancelledOutcome();
    QNetworkAccessManager manager;
    manager.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkRequest request(QUrl(QString::fromStdString(url)));
    // The body is wanted exactly as stored on the server: no transfer
    // compression that Qt would undo behind the length's back.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setTransferTimeout(static_cast<int>(idleTimeout_.count()));
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    reply_ = reply.get();
    reply_->setReadBufferSize(kReadBufferBytes);
    QObject::connect(reply_, &QNetworkReply::readyRead, &loop_, [this] { onReadyRead(); });
    QObject::connect(reply_, &QNetworkReply::finished, &loop_, [this] { onFinished(); });
    {
      // Declared after loop_ so that it is gone before the loop: its
      // destructor waits for a callback running on another thread.
      QPointer<QNetworkReply> target(reply_);
      std::stop_callback onStop(stop, [this, target] {
        QMetaObject::invokeMethod(
            &loop_,
            [this, target] {
              cancelled_ = true;
              if (target) target->abort();
            },
            Qt::QueuedConnection);
      });
      if (!done_) loop_.exec();
    }
    reply_ = nullptr;
    return outcome_;
  }

 private:
  HttpOutcome cancelledOutcome() const {
    HttpOutcome o;
    o.kind = HttpOutcome::Kind::cancelled;
    o.message = "cancelled";
    o.headSeen = outcome_.headSeen;
    return o;
  }

  // Hands the head over once; false when the handler declined it.
  bool deliverHead() {
    if (outcome_.headSeen) return true;
    outcome_.headSeen = true;
    HttpHead head;
    const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    head.status = status.isValid() ? status.toInt() : -1;
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    head.expectedLength = length.isValid() ? length.toLongLong() : -1;
    head.url = reply_->url().toString().toStdString();
    expectedLength_ = head.expectedLength;
    if (handler_.onHead && !handler_.onHead(head)) return stopByHandler();
    return true;
  }

  bool deliverBody() {
    while (reply_->bytesAvailable() > 0) {
      const QByteArray piece = reply_->read(kReadBufferBytes);
      if (piece.isEmpty()) break;
      received_ += piece.size();
      if (handler_.onData && !handler_.onData(std::string_view(piece.constData(), piece.size())))
        return stopByHandler();
    }
    return true;
  }

  bool stopByHandler() {
    stoppedByHandler_ = true;
    reply_->abort();
    return false;
  }

  void onReadyRead() {
    if (stoppedByHandler_ || cancelled_) return;
    if (deliverHead()) deliverBody();
  }

  void onFinished() {
    if (done_) return;
    done_ = true;
    finish();
    loop_.quit();
  }

  void finish() {
    if (stoppedByHandler_) {
      outcome_.kind = HttpOutcome::Kind::stoppedByHandler;
      return;
    }
    if (cancelled_) {
      outcome_ = cancelledOutcome();
      return;
    }
    const QNetworkReply::NetworkError error = reply_->error();
    const bool answered = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (error == QNetworkReply::NoError || (answered && isStatusError(error))) {
      if (!deliverHead() || !deliverBody()) {
        outcome_.kind = HttpOutcome::Kind::stoppedByHandler;
        return;
      }
      if (expectedLength_ >= 0 && received_ < expectedLength_) {
        fail("the body ended after " + std::to_string(received_) + " of " + std::to_string(expectedLength_) +
             " bytes");
        return;
      }
      outcome_.kind = HttpOutcome::Kind::finished;
      return;
    }
    if (answered && !deliverHead()) {
      outcome_.kind = HttpOutcome::Kind::stoppedByHandler;
      return;
    }
    if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError) {
      fail("no data arrived for " + std::to_string(idleTimeout_.count()) + " ms");
      return;
    }
    fail(reply_->errorString().toStdString());
  }

  void fail(std::string message) {
    outcome_.kind = HttpOutcome::Kind::failed;
    outcome_.message = std::move(message);
  }

  const HttpHandler& handler_;
  const std::chrono::milliseconds idleTimeout_;
  QEventLoop loop_;
  QNetworkReply* reply_ = nullptr;
  HttpOutcome outcome_;
  std::int64_t expectedLength_ = -1;
  std::int64_t received_ = 0;
  bool done_ = false;
  bool cancelled_ = false;
  bool stoppedByHandler_ = false;
};

HttpOutcome get(const std::string& url, const HttpHandler& handler, std::stop_token stop,
                std::chrono::milliseconds idleTimeout) {
  Transfer transfer(handler, idleTimeout);
  return transfer.run(url, std::move(stop));
}

}  // namespace

}  // namespace murla::platform

extern "C" __attribute__((visibility("default"))) const void* murla_http_calls() {
  namespace p = murla::platform;
  static const p::HttpCalls calls{p::HttpCalls::kVersion, &p::get};
  return &calls;
}
