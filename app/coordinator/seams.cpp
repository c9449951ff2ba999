#include "app/coordinator/seams.h"

#include "core/json.h"
#include "core/log.h"

namespace murla::app {

namespace {

void notThereYet(const char* target, const char* command) {
  Log::shared()->child({{"class", "AppCoordinator"}})
      ->info("command target not there yet", {{"input", {{"cmd", command}, {"target", target}}}});
}

struct PendingSearch : ports::SearchPanelTarget {
  void open() override { notThereYet("search panel", "search"); }
};
struct PendingInject : ports::InjectTarget {
  // The text and the flag are dropped, and the log line does not carry them.
  void inject(const std::string&, bool) override { notThereYet("input sinks", "inject"); }
};
// All three requests log the same command name, so the log does not tell them apart.
struct PendingSpeak : ports::SpeakTarget {
  void speakText(const std::string&) override { notThereYet("speak pipeline", "speak"); }
  void speakFile(const std::string&) override { notThereYet("speak pipeline", "speak"); }
  void speakSelection() override { notThereYet("speak pipeline", "speak"); }
};

}  // namespace

Seams Seams::placeholders() {
  return Seams{std::make_shared<PendingSearch>(), std::make_shared<PendingInject>(),
               std::make_shared<PendingSpeak>()};
}

}  // namespace murla::app
