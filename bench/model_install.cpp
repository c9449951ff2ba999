// The Kokoro model store's install of a large package from an HTTP server on
// the loopback address, served in this process block by block so that the
// server itself holds little: the install's speed, and how far the process's
// peak resident size rises while the body streams to disk and is hashed. The
// body is many times the size of the install's block, so a store that held
// the body whole would miss the memory goal by far.
//
//   build/bench/bench_model_install [MiB=128] [runs=3]
#include "bench/goal.h"
#include "core/digest.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "speech/dormant/kokoro_model_store.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace murla;
using Clock = std::chrono::steady_clock;

// Goal: the peak resident size grows by less than this during an install.
constexpr double kPeakGrowthGoalMiB = 16.0;

constexpr std::size_t kBlock = 1 << 20;

// Block `i` of the body: a fixed pattern with the block's number in front,
// so no two blocks are alike.
std::string block(std::size_t i) {
  static const std::string pattern = [] {
    std::string p(kBlock, '\0');
    for (std::size_t k = 0; k < kBlock; ++k) p[k] = static_cast<char>((k * 31 + k / 977) & 0xff);
    return p;
  }();
  std::string b = pattern;
  const std::string tag = std::to_string(i);
  b.replace(0, tag.size(), tag);
  return b;
}

// Answers every request with the same body of `blocks` MiB, writing a block
// only when less than two are waiting in the socket.
class StreamingServer {
 public:
  explicit StreamingServer(std::size_t blocks) : blocks_(blocks) {
    if (!server_.listen(QHostAddress::LocalHost, 0)) {
      std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
      std::exit(1);
    }
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) serve(socket);
    });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + "/model"; }

 private:
  void serve(QTcpSocket* socket) {
    auto request = std::make_shared<QByteArray>();
    auto next = std::make_shared<std::size_t>(0);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request, next] {
      request->append(socket->readAll());
      if (!request->contains("\r\n\r\n")) return;
      request->clear();
      const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(blocks_ * kBlock) + "\r\n\r\n";
      socket->write(head.data(), static_cast<qint64>(head.size()));
      feed(socket, next);
    });
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket, next] { feed(socket, next); });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  }

  void feed(QTcpSocket* socket, const std::shared_ptr<std::size_t>& next) {
    while (*next < blocks_ && socket->bytesToWrite() < static_cast<qint64>(2 * kBlock)) {
      const std::string b = block((*next)++);
      socket->write(b.data(), static_cast<qint64>(b.size()));
    }
    if (*next == blocks_ && socket->bytesToWrite() == 0) socket->disconnectFromHost();
  }

  std::size_t blocks_;
  QTcpServer server_;
};

// Lets the next VmHWM reading start from the present resident size.
void resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::max(8, std::atoi(argv[1]))) : 128;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  bench::Goals goals;

  digest::Sha256 sha;
  for (std::size_t i = 0; i < mib; ++i) sha.update(block(i));
  const std::string expected = sha.finishHex();

  StreamingServer server(mib);
  const std::string base = platform::tempDir() + "bench-model-install-" + std::to_string(::getpid());
  std::vector<double> seconds;
  double worstGrowthMiB = 0;
  for (int run = 0; run <= runs; ++run) {  // run 0 warms the network stack up and is not counted
    speech::KokoroModelStore::InstallRequest request;
    request.manifest = speech::KokoroManifest{1, 24000, {{speech::KokoroManifest::packageName, expected}}};
    request.downloadURL = server.url();
    request.baseDir = base;

    resetPeak();
    const long before = bench::statusKb("VmRSS");
    const auto started = Clock::now();
    auto done = platform::WorkerQueue::shared().submit([request] {
      try {
        speech::KokoroModelStore::install(request);
        return std::string();
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
    if (!platform::runMainLoopFor(300, [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) {
      std::fprintf(stderr, "the install did not end within 300 s\n");
      return 1;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string error = done.get();
    if (!error.empty()) {
      std::fprintf(stderr, "install failed: %s\n", error.c_str());
      return 1;
    }
    const long peak = bench::statusKb("VmHWM");
    if (run == 0) continue;
    seconds.push_back(elapsed);
    worstGrowthMiB = std::max(worstGrowthMiB, static_cast<double>(peak - before) / 1024);
  }

  const double median = bench::median(seconds);
  std::printf("install of a %zu MiB package over loopback, %d runs: median %.3f s (%.0f MiB/s)\n", mib, runs, median,
              static_cast<double>(mib) / median);
  goals.under("peak resident growth during an install", worstGrowthMiB, kPeakGrowthGoalMiB, "MiB");

  std::error_code ignored;
  fs::remove_all(base, ignored);
  return goals.exitStatus();
}
