// Serves the desktop-search provider on the session bus over a projects
// folder, as the service will, with a stand-in coordinator that records each
// attach request as one line "<id>\t<cwd>" in a file. With --rank it prints
// instead the session ids the searcher ranks first for each query, one query
// per line of output, ids separated by blanks.
//
//   murla-desktop-search-host <projects root> <cache folder> <attach log>
//   murla-desktop-search-host --rank <projects root> <cache folder> <query>...
#include "core/files.h"
#include "platform/desktop_search_bus.h"
#include "platform/dispatch.h"
#include "search/desktop_search.h"
#include "search/searcher.h"
#include "search/session_index.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>

using namespace murla;

namespace {

class RecordingAttacher : public search::SessionAttacher {
 public:
  explicit RecordingAttacher(std::string log) : log_(std::move(log)) {}
  void attachFound(const search::FoundSession& s) override { add(s.id + "\t" + s.cwd + "\t" + s.source); }
  void sessionNotFound(const std::string& id) override { add("not found\t" + id); }

 private:
  void add(const std::string& line) {
    record_ += line + "\n";
    (void)files::writeAtomically(log_, record_, {0644, files::Sync::None});
  }
  std::string log_;
  std::string record_;
};

std::shared_ptr<search::SessionIndex> loadIndex(const std::string& root, const std::string& cache) {
  auto index = search::SessionIndex::make(search::SessionIndexStore(cache));
  index->bootstrap();
  std::atomic<bool> done{false};
  index->reconcile(root, [&] { done.store(true); });
  platform::runMainLoopFor(10.0, [&] { return done.load(); });
  return index;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const bool rank = argc > 1 && std::strcmp(argv[1], "--rank") == 0;
  const int first = rank ? 2 : 1;
  if (argc < first + 3) {
    std::fprintf(stderr, "usage: %s [--rank] <projects root> <cache folder> <attach log | query...>\n", argv[0]);
    return 2;
  }
  auto index = loadIndex(argv[first], argv[first + 1]);

  if (rank) {
    for (int i = first + 2; i < argc; ++i) {
      std::string line;
      for (const auto& hit : search::Searcher::search(*index->searchCorpus(), argv[i], {})) {
        if (const auto* row = std::get_if<search::SessionHit>(&hit)) line += (line.empty() ? "" : " ") + row->session.sessionId;
      }
      std::printf("%s\n", line.c_str());
    }
    return 0;
  }

  auto attacher = std::make_shared<RecordingAttacher>(argv[first + 2]);
  auto indexer = std::make_shared<search::DesktopSearchIndexer>(index, attacher);
  std::string error;
  auto bus = platform::DesktopSearchBus::publish(indexer, &error);
  if (!bus) {
    std::fprintf(stderr, "desktop-search host: %s\n", error.c_str());
    return 1;
  }
  return app.exec();
}
