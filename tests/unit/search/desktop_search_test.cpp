// Desktop search without a bus: session addresses, the items the shells show,
// answers from the index and searcher, activation through a recording
// coordinator, and the packaging files naming the object the code serves.
#include "platform/desktop_search_bus.h"
#include "platform/dispatch.h"
#include "search/desktop_search.h"
#include "tests/unit/search/codex_rollout_fixture.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

namespace murla::search {
namespace {

namespace fs = std::filesystem;

TEST(SearchDesktop, ParsesSessionAddresses) {
  struct Case {
    const char* url;
    std::optional<std::string> id;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"tts://session/abc", "abc", std::nullopt},
      {"tts://session/abc/message/m1", "abc", "m1"},
      {"tts://session/abc/other/m1", "abc", std::nullopt},
      {"tts://session/abc/message", "abc", std::nullopt},
      {"tts://session//abc//message//m2", "abc", "m2"},
      {"tts://session/a%2Db?x=1#frag", "a-b", std::nullopt},
      {"tts://session/", std::nullopt, std::nullopt},
      {"tts://session", std::nullopt, std::nullopt},
      {"tts://other/abc", std::nullopt, std::nullopt},
      {"TTS://session/abc", std::nullopt, std::nullopt},
      {"tts://SESSION/abc", std::nullopt, std::nullopt},
      {"https://session/abc", std::nullopt, std::nullopt},
      {"not a url", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = DesktopSearchIndexer::parseURL(c.url);
    EXPECT_EQ(parsed.has_value(), c.id.has_value()) << c.url;
    if (!parsed || !c.id) continue;
    EXPECT_EQ(parsed->sessionId, *c.id) << c.url;
    EXPECT_EQ(parsed->messageId, c.message) << c.url;
  }
}

TEST(SearchDesktop, SessionItems) {
  SessionMeta s{"abc12345-1111", "/Users/me/src/tts", "/p", "/p/x.jsonl", 1700000000, 1, "last words", 2, "first", "claude-code", ""};
  const auto item = DesktopSearchIndexer::makeSessionItem(s);
  EXPECT_EQ(item.identifier, "tts://session/abc12345-1111");
  EXPECT_EQ(item.domain, "sessions");
  EXPECT_EQ(item.title, "tts  \u00b7  abc12345");
  EXPECT_EQ(item.description, "last words");
  EXPECT_EQ(item.keywords, (std::vector<std::string>{"tts", "/Users/me/src/tts", "abc12345-1111", "abc12345"}));
  EXPECT_EQ(item.modified, 1700000000);
  // No folder known: the first prompt names the session, else nothing does.
  s.cwd = "";
  const auto unplaced = DesktopSearchIndexer::makeSessionItem(s);
  EXPECT_EQ(unplaced.title, "first  \u00b7  abc12345");
  EXPECT_EQ(unplaced.keywords.front(), "");
  s.firstUserPrompt = "";
  EXPECT_EQ(DesktopSearchIndexer::makeSessionItem(s).title, "  \u00b7  abc12345");
  s.firstUserPrompt = std::string(70, 'p');
  EXPECT_EQ(DesktopSearchIndexer::makeSessionItem(s).title, std::string(60, 'p') + "\u2026  \u00b7  abc12345");
}

// Gemini's ids are its file names, alike for their first 8 characters: the
// item shows the id part after the time, and the project the session's tool
// calls lead back to.
TEST(SearchDesktop, GeminiItemsAreToldApart) {
  SessionMeta a{"session-2026-05-03T08-04-3b44bc68", "/home/dev/site", "/p", "/p/a.json", 1700000000, 1, "done",
                2, "make the header sticky", "gemini", ""};
  SessionMeta b = a;
  b.sessionId = "session-2026-05-03T09-10-9f00aa11";
  b.cwd = "";
  b.firstUserPrompt = "which module parses the config?";
  const auto first = DesktopSearchIndexer::makeSessionItem(a);
  const auto second = DesktopSearchIndexer::makeSessionItem(b);
  EXPECT_EQ(first.title, "site  \u00b7  3b44bc68");
  EXPECT_EQ(second.title, "which module parses the config?  \u00b7  9f00aa11");
  EXPECT_EQ(first.keywords.back(), "3b44bc68");
  // Other agents' ids keep their first 8 characters, "session-" or not.
  a.source = "claude-code";
  EXPECT_EQ(DesktopSearchIndexer::makeSessionItem(a).title, "site  \u00b7  session-");
}

class RecordingCoordinator : public SessionAttacher {
 public:
  void attachFound(const FoundSession& s) override {
    onMain = onMain && platform::isMainThread();
    calls.emplace_back(s.id, s.cwd);
    found.push_back(s);
  }
  void sessionNotFound(const std::string& id) override {
    onMain = onMain && platform::isMainThread();
    calls.emplace_back(id, "<not found>");
  }
  std::vector<FoundSession> found;
  std::vector<std::pair<std::string, std::string>> calls;
  bool onMain = true;
};

using Ids = std::vector<std::string>;
using Results = std::vector<platform::DesktopSearchBackend::Result>;

// An answer, once it came (on the main queue).
template <typename T>
struct Reply {
  std::optional<T> value;
  bool onMain = false;
  std::function<void(T)> take() {
    return [this](T v) {
      onMain = platform::isMainThread();
      value = std::move(v);
    };
  }
  bool came() const { return value.has_value(); }
};

// What `ask` hands its reply, once that came on the main queue.
template <typename T, typename Ask>
T answerNow(Ask ask) {
  Reply<T> reply;
  ask(reply.take());
  EXPECT_TRUE(platform::runMainLoopFor(60, [&] { return reply.came(); }));
  EXPECT_TRUE(reply.onMain);
  return reply.value.value_or(T{});
}
Ids searchNow(DesktopSearchIndexer& indexer, const Ids& terms) {
  return answerNow<Ids>([&](auto reply) { indexer.search(terms, std::move(reply)); });
}
Results describeNow(DesktopSearchIndexer& indexer, const Ids& identifiers) {
  return answerNow<Results>([&](auto reply) { indexer.describe(identifiers, std::move(reply)); });
}

// The search fixture folder's sessions, indexed.
std::shared_ptr<SessionIndex> fixtureIndex(const std::string& name) {
  const std::string root = std::string(std::getenv("TMPDIR")) + "/" + name + "/projects";
  std::error_code ec;
  fs::create_directories(root, ec);
  fs::copy(std::string(MURLA_SOURCE_DIR) + "/tasks/fixtures/search", root, fs::copy_options::recursive, ec);
  auto index = SessionIndex::make(SessionIndexStore(root + "-cache"));
  std::atomic<bool> done{false};
  index->reconcile(root, [&] { done.store(true); });
  EXPECT_TRUE(platform::runMainLoopFor(60, [&] { return done.load(); }));
  return index;
}

TEST(SearchDesktop, AnswersFromTheIndexAndAttachesOnActivation) {
  const std::string root = std::string(std::getenv("TMPDIR")) + "/desktop-search/projects";
  auto index = fixtureIndex("desktop-search");

  auto coordinator = std::make_shared<RecordingCoordinator>();
  DesktopSearchIndexer indexer(index, coordinator);
  const auto ids = searchNow(indexer, {"kokoro", "warm"});
  ASSERT_EQ(ids, (std::vector<std::string>{"tts://session/abc12345-1111-1111-1111-111111111111"}));
  EXPECT_TRUE(searchNow(indexer, {" "}).empty());

  const auto described = describeNow(indexer, {ids[0], "tts://session/unknown", "junk"});
  ASSERT_EQ(described.size(), 1u);
  EXPECT_EQ(described[0].title, "tts  \u00b7  abc12345");

  indexer.activate(ids[0]);
  EXPECT_TRUE(coordinator->calls.empty());  // on a later turn of the main queue
  EXPECT_TRUE(indexer.openFromURLString("tts://session/unknown/message/m"));
  EXPECT_FALSE(indexer.openFromURLString("tts://elsewhere/x"));
  platform::runMainLoopFor(60, [&] { return coordinator->calls.size() == 2; });
  ASSERT_EQ(coordinator->calls.size(), 2u);
  EXPECT_EQ(coordinator->calls[0],
            (std::pair<std::string, std::string>{"abc12345-1111-1111-1111-111111111111", "/Users/test/src/tts"}));
  EXPECT_EQ(coordinator->calls[1], (std::pair<std::string, std::string>{"unknown", "<not found>"}));
  EXPECT_EQ(coordinator->found[0].source, "claude-code");
  EXPECT_EQ(coordinator->found[0].transcript, root + "/proj-tts/abc12345-1111-1111-1111-111111111111.jsonl");
  EXPECT_TRUE(coordinator->onMain);

  // A coordinator that is gone is not called.
  std::weak_ptr<RecordingCoordinator> weak = coordinator;
  coordinator.reset();
  EXPECT_TRUE(indexer.openFromURLString(ids[0]));
  platform::runMainLoopFor(0.2);
  EXPECT_TRUE(weak.expired());
}

// Current Codex rollouts, of the command-line tool and of the desktop app,
// found where Codex keeps them: the index holds each one's prompt (the
// user's own words) and count, and the desktop's search finds each by words
// only its prompt holds.
TEST(SearchDesktop, FindsCurrentCodexSessionsByTheirPrompt) {
  using codex_fixture::Origin;
  const std::string home = test_support::freshFolder("desktop-search-codex") + "/home";
  struct Made {
    std::string id;
    std::string word;
    codex_fixture::Rollout rollout;
  };
  const Made made[] = {
      {"019a7c3e-5b21-7d40-9c8e-6e5d4c3b2a1f", "muxer",
       codex_fixture::rollout(Origin::Cli, 3, "why does the muxer drop the last frame?",
                              "why does the muxer drop the last frame?")},
      {"019a7c3e-5b21-7d40-9c8e-1f2a3b4c5d6e", "jitter",
       codex_fixture::rollout(Origin::Desktop, 3, "where do the jitter buffers overflow?",
                              "where do the jitter buffers overflow?")},
      // Asked with a file mentioned: the desktop app writes the file ahead of
      // the user's words.
      {"019a7c3e-5b21-7d40-9c8e-0a0b0c0d0e0f", "stutter",
       codex_fixture::rollout(Origin::Desktop, 2,
                              "\n# Files mentioned by the user:\n\n## seek.rs: /home/dev/relay/src/seek.rs\n\n"
                              "## My request for Codex:\nwhy does playback stutter after a seek?\n",
                              "why does playback stutter after a seek?")},
  };
  for (const auto& m : made)
    test_support::writeFile(home + "/.codex/sessions/2026/05/02/rollout-2026-05-02T09-00-00-" + m.id + ".jsonl",
                            m.rollout.bytes);
  auto index = SessionIndex::make(SessionIndexStore(home + "/cache"));
  index->setAgentRoots(otherAgentRootDirs(home, home + "/.local/share", home + "/.config"));
  std::atomic<bool> done{false};
  index->reconcile(home + "/.claude/projects", [&] { done.store(true); });
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return done.load(); }));

  DesktopSearchIndexer indexer(index, std::make_shared<RecordingCoordinator>());
  for (const auto& m : made) {
    SCOPED_TRACE(m.word);
    const auto meta = index->lookup(m.id);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->source, "codex");
    EXPECT_EQ(meta->firstUserPrompt, m.rollout.prompt);
    EXPECT_EQ(meta->messageCount, m.rollout.messages);
    EXPECT_EQ(searchNow(indexer, {m.word}), (std::vector<std::string>{"tts://session/" + m.id}));
    const auto described = describeNow(indexer, {"tts://session/" + m.id});
    ASSERT_EQ(described.size(), 1u);
    EXPECT_EQ(described[0].title, "relay  \u00b7  019a7c3e");
  }
}

// The shells ask while the user types: the questions return at once while
// the index's queue is busy (a rescan applying, a cache being saved), and
// the answers follow on the main queue, in the order asked, from what the
// index last published, without waiting for its queue.
TEST(SearchDesktop, AnswersWithoutTheMainQueueWaitingOnTheIndex) {
  auto index = fixtureIndex("desktop-search-busy");
  DesktopSearchIndexer indexer(index, std::make_shared<RecordingCoordinator>());

  // The index's queue is held until the main thread lets it go, or at the
  // latest after 10 s (so that a question that waits cannot hang the test).
  auto release = std::make_shared<std::binary_semaphore>(0);
  auto held = std::make_shared<std::atomic<bool>>(true);
  index->_test_onIndexQueue([release, held] {
    (void)release->try_acquire_for(std::chrono::seconds(10));
    held->store(false);
  });

  std::vector<std::string> order;
  Reply<Ids> found;
  Reply<Results> described;
  indexer.search({"kokoro", "warm"}, [&, take = found.take()](Ids ids) {
    order.push_back("search");
    take(std::move(ids));
  });
  indexer.describe({"tts://session/abc12345-1111-1111-1111-111111111111"}, [&, take = described.take()](Results r) {
    order.push_back("describe");
    take(std::move(r));
  });
  EXPECT_TRUE(held->load()) << "a question waited on the index's queue";
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return found.came() && described.came(); }));
  EXPECT_TRUE(held->load()) << "the answers waited for the index's queue";
  release->release();

  EXPECT_EQ(order, (std::vector<std::string>{"search", "describe"}));
  EXPECT_TRUE(found.onMain);
  EXPECT_TRUE(described.onMain);
  EXPECT_EQ(*found.value, Ids{"tts://session/abc12345-1111-1111-1111-111111111111"});
  ASSERT_EQ(described.value->size(), 1u);
  EXPECT_EQ(described.value->front().title, "tts  \u00b7  abc12345");
}

// GNOME Shell and KRunner find the provider by the names in these files.
TEST(SearchDesktop, PackagingNamesTheServedObject) {
  const std::string dir = std::string(MURLA_SOURCE_DIR) + "/packaging/";
  const std::string gnome = test_support::readFile(dir + "murla-search-provider.ini");
  const std::string krunner = test_support::readFile(dir + "murla-krunner.desktop");
  const std::string name = platform::DesktopSearchBus::kServiceName;
  const std::string path = platform::DesktopSearchBus::kObjectPath;
  EXPECT_NE(gnome.find("BusName=" + name + "\n"), std::string::npos);
  EXPECT_NE(gnome.find("ObjectPath=" + path + "\n"), std::string::npos);
  EXPECT_NE(gnome.find("DesktopId=murla.desktop\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir + "murla.desktop"));
  EXPECT_NE(krunner.find("X-Plasma-DBusRunner-Service=" + name + "\n"), std::string::npos);
  EXPECT_NE(krunner.find("X-Plasma-DBusRunner-Path=" + path + "\n"), std::string::npos);
}

}  // namespace
}  // namespace murla::search
