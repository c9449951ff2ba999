// The search panel and the status menu as the user drives them, on Qt's
// offscreen platform, over 10,000 generated sessions. Each figure is the
// 99th percentile of its samples, beside its goal:
//   - the search itself, one query per keystroke of several queries typed
//     letter by letter, and for the longest line the panel takes and for
//     text that is no UTF-8;
//   - the main thread's work per keystroke (the key event into the line);
//   - the main thread's work per answer (applying the rows, then painting
//     them);
//   - from the last key of a burst to its rows painted, debounce included,
//     with the search on the worker pool as in the service;
//   - the menu's reflect() of a state with 200 narrated and 200 discovered
//     sessions.
//
//   build/bench/bench_menubar_panel [sessions=10000] [bursts=40]
#include "bench/goal.h"
#include "bench/session_text.h"
#include "menubar/menu_bar_controller.h"
#include "menubar/search_panel.h"
#include "platform/dispatch.h"
#include "search/searcher.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <vector>

using namespace murla;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The calling thread's CPU time in milliseconds: work done, without the time
// other processes of a busy machine took from us.
double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// One figure in thread CPU time and in wall time.
struct Samples {
  std::vector<double> cpu, wall;
  template <typename F>
  void measure(F&& work) {
    const double c = threadCpuMs();
    const auto w = Clock::now();
    work();
    cpu.push_back(threadCpuMs() - c);
    wall.push_back(msSince(w));
  }
};

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.99))];
}

std::string words(std::mt19937_64& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += bench::kSessionWords[rng() % std::size(bench::kSessionWords)];
  }
  return out;
}

std::vector<search::SessionMeta> sessions(std::size_t n) {
  std::mt19937_64 rng(26);
  std::vector<search::SessionMeta> out;
  const double now = 1.8e9;
  for (std::size_t i = 0; i < n; ++i) {
    search::SessionMeta m;
    m.sessionId = bench::sessionUuid(rng);
    m.cwd = "/home/dev/src/project-" + std::to_string(rng() % 200);
    m.firstUserPrompt = words(rng, 12 + static_cast<int>(rng() % 20));
    m.lastAssistantSnippet = words(rng, 30);
    m.mtime = now - static_cast<double>(i) * 60;
    m.jsonlPath = "/home/dev/.claude/projects/x/" + m.sessionId + ".jsonl";
    m.source = "claude-code";
    out.push_back(std::move(m));
  }
  return out;
}

struct Host : ports::SearchPanelHost {
  std::shared_ptr<const search::SearchCorpus> corpus;
  std::function<std::shared_ptr<const search::SearchCorpus>()> corpusSource() const override {
    auto c = corpus;
    return [c] { return c; };
  }
  ports::IndexProgress indexProgress() const override { return {}; }
  std::set<std::string> currentAttachedIds() const override { return {}; }
  void attachSession(const std::string&, const std::string&) override {}
};

void type(QLineEdit* field, QChar c) {
  QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
  QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
  QApplication::sendEvent(field, &press);
  QApplication::sendEvent(field, &release);
}

const char* const kQueries[] = {"kokoro warmup", "search panel", "project-17", "cafe", "release notes",
                                "naive größe", "socket worker", "transcript", "attach rename", "spectrum"};

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const int bursts = argc > 2 ? std::atoi(argv[2]) : 40;
  bench::Goals goals;

  auto host = std::make_shared<Host>();
  host->corpus = std::make_shared<const search::SearchCorpus>(sessions(count));
  // As the service hands its panel one: a large index is scored in slices.
  const auto scoring = search::Searcher::makeScoringPool();
  std::printf("search panel over %zu sessions, %d bursts\n", count, bursts);

  // The searcher alone.
  {
    Samples samples;
    for (const char* q : kQueries) {
      const std::string query(q);
      for (std::size_t n = 1; n <= query.size(); ++n)
        samples.measure([&] { (void)search::Searcher::search(*host->corpus, query.substr(0, n), {}, std::nullopt, scoring.get()); });
    }
    goals.under("search per keystroke, p99 (thread CPU)", p99(samples.cpu), 5, "ms");
    std::printf("  %-44s %10.3f ms\n", "  the same in wall time", p99(samples.wall));
    // The longest line the panel takes, and text that is no UTF-8 at all.
    Samples hostile;
    const std::string longest(menubar::kMaxQueryLength, 'q');
    const std::string invalid = "\xff\xfe" + std::string(menubar::kMaxQueryLength, '\x80');
    for (int i = 0; i < 20; ++i) {
      hostile.measure([&] { (void)search::Searcher::search(*host->corpus, longest, {}, std::nullopt, scoring.get()); });
      hostile.measure([&] { (void)search::Searcher::search(*host->corpus, invalid, {}, std::nullopt, scoring.get()); });
    }
    goals.under("a 1,000-character or invalid query, p99 (thread CPU)", p99(hostile.cpu), 5, "ms");
  }

  // Main-thread work: each key, then each answer (applied, then painted).
  // The first burst warms the fonts and caches up and is not counted.
  {
    std::deque<platform::Task> held;
    menubar::SearchPanelController::Options options;
    options.searchQueue = [&](platform::Task t) { held.push_back(std::move(t)); };
    options.scoring = scoring;
    menubar::SearchPanelController panel(options);
    panel.attachHost(host);
    panel.open();
    held.clear();
    Samples keys, answers, warmup;
    for (int b = 0; b <= bursts; ++b) {
      const std::string query = kQueries[b % std::size(kQueries)];
      panel.field()->clear();
      for (char c : query) {
        Samples& k = b == 0 ? warmup : keys;
        k.measure([&] { type(panel.field(), QChar(c)); });
        panel.runQuery();  // as the debounce would, once per key here
        while (!held.empty()) {
          held.front()();  // the search, off the clock
          held.pop_front();
        }
        Samples& a = b == 0 ? warmup : answers;
        a.measure([&] {
          QCoreApplication::processEvents();  // the answer arrives and is applied
          panel.list()->viewport()->repaint();
        });
      }
    }
    goals.under("main thread per keystroke, p99 (thread CPU)", p99(keys.cpu), 8, "ms");
    goals.under("main thread per answer (apply + paint), p99 (thread CPU)", p99(answers.cpu), 8, "ms");
    std::printf("  %-44s %10.3f ms, %.3f ms\n", "  the same in wall time", p99(keys.wall), p99(answers.wall));
  }

  // From the last key of a burst to its rows painted, as in the service.
  {
    menubar::SearchPanelController::Options options;
    options.scoring = scoring;
    menubar::SearchPanelController panel(options);
    panel.attachHost(host);
    panel.open();
    bool painted = false;
    panel.onRowsPainted = [&] { painted = true; };
    std::vector<double> samples;
    for (int b = 0; b < bursts; ++b) {
      const std::string query = kQueries[(b + 3) % std::size(kQueries)];
      panel.field()->clear();
      for (char c : query.substr(0, query.size() - 1)) type(panel.field(), QChar(c));
      painted = false;
      const auto t = Clock::now();
      type(panel.field(), QChar(query.back()));
      if (!platform::runMainLoopFor(5, [&] { return painted; })) {
        std::printf("  burst %d: rows never painted\n", b);
        samples.push_back(5000);
        continue;
      }
      samples.push_back(msSince(t));
    }
    goals.under("last key to rows painted (80 ms debounce), p99", p99(samples), 150, "ms");
  }

  // The menu's reflection of a large state.
  {
    menubar::MenuBarController menu;
    ports::MenuReflection r;
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200; ++i) {
      r.sessions.push_back({bench::sessionUuid(rng), "/home/dev/src/p" + std::to_string(i), "codex", "main", ""});
      ports::DiscoveredRow row;
      row.id = bench::sessionUuid(rng);
      row.cwd = "/home/dev/src/d" + std::to_string(i);
      row.lastText = words(rng, 30);
      row.title = words(rng, 10);
      row.mtimeMs = 1.8e12 - i * 1000.0;
      r.discovered.push_back(row);
    }
    r.recent.assign(r.discovered.begin(), r.discovered.begin() + 8);
    Samples samples;
    for (int i = 0; i < 400; ++i) {
      r.isPlaying = i % 2 == 0;  // every other one changes something
      samples.measure([&] { menu.reflect(r); });
    }
    goals.under("reflect() with 200 sessions, p99 (thread CPU)", p99(samples.cpu), 1, "ms");
    std::printf("  %-44s %10.3f ms\n", "  the same in wall time", p99(samples.wall));
  }
  return goals.exitStatus();
}
