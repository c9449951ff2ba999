#pragma once
// A small HTTP/1.1 server on the loopback address for download tests, and a
// session that hands over a fixed answer without any network.

#include "platform/http_session.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace murla::test_support {

// A body of `size` bytes that differ from block to block.
inline std::string bodyOf(std::size_t size, char seed = 'a') {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 7 + i / 4093) % 23);
  return out;
}

// What one path of the server answers.
struct Route {
  int status = 200;
  std::string body{};
  bool announceLength = true;             // Content-Length, else the body ends with the connection
  std::optional<std::size_t> sendOnly{};  // send only this much of the body
  bool hold = false;                      // then keep the connection open, sending nothing more
  std::string location{};                 // a redirect's target: a path here, or a whole address
};

// A small HTTP/1.1 server on 127.0.0.1 that answers from a route table on
// the thread that made it. Its connections end with it.
class LoopbackServer {
 public:
  LoopbackServer() {
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server_, &QTcpServer::newConnection, [this] { accept(); });
  }
  void route(const std::string& path, Route r) { routes_[path] = std::move(r); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + path;
  }
  int requests() const { return requests_; }

 private:
  void accept() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      auto request = std::make_shared<QByteArray>();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
        request->append(socket->readAll());
        if (!request->contains("\r\n\r\n")) return;
        QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
        answer(socket, *request);
      });
    }
  }

  void answer(QTcpSocket* socket, const QByteArray& request) {
    ++requests_;
    const QList<QByteArray> words = request.left(request.indexOf("\r\n")).split(' ');
    const std::string path = words.size() > 1 ? words[1].toStdString() : "";
    auto it = routes_.find(path);
    const Route r = it != routes_.end() ? it->second : Route{.status = 404, .body = "no such route"};
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    if (r.announceLength) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    if (!r.location.empty())
      head += "Location: " + (r.location.rfind("/", 0) == 0 ? url(r.location) : r.location) + "\r\n";
    head += "\r\n";
    socket->write(head.data(), static_cast<qint64>(head.size()));
    const std::string sent = r.body.substr(0, r.sendOnly.value_or(r.body.size()));
    socket->write(sent.data(), static_cast<qint64>(sent.size()));
    if (!r.hold) socket->disconnectFromHost();
  }

  QTcpServer server_;
  std::map<std::string, Route> routes_;
  int requests_ = 0;
};

// A session that hands over a fixed answer without any network.
class ScriptedSession : public platform::HttpSession {
 public:
  platform::HttpHead head;
  std::vector<std::string> pieces;
  platform::HttpOutcome get(const std::string&, const platform::HttpHandler& handler, std::stop_token) override {
    platform::HttpOutcome o;
    o.headSeen = true;
    o.kind = platform::HttpOutcome::Kind::stoppedByHandler;
    if (!handler.onHead(head)) return o;
    for (const std::string& p : pieces)
      if (!handler.onData(p)) return o;
    o.kind = platform::HttpOutcome::Kind::finished;
    return o;
  }
};

}  // namespace murla::test_support
