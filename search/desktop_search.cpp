/*
 * Answers desktop search from the session index and opens the session behind a picked result. A
 * session's address is the identifier throughout: search returns addresses, describe parses them
 * back into titles and descriptions, and activate parses one to attach its session. Index reads
 * run on the lookup queue, and their results are posted to the main queue. The index and the
 * coordinator are held weakly and locked only at the moment of use, so queued work does not keep
 * them alive.
 */
#include "search/desktop_search.h"

#include "core/text.h"
#include "platform/dispatch.h"
#include "search/searcher.h"
#include "transcripts/agents.h"

#include <cctype>

namespace murla::search {

namespace {

constexpr std::string_view kScheme = "tts";
constexpr std::string_view kHost = "session";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path component with its %XX escapes decoded; nothing when an escape is
// malformed.
std::optional<std::string> percentDecoded(std::string_view s) {
  // "%41" gives 4 * 16 + 1 = 65, the letter A. An escape needs two characters after the percent
  // sign, so a text ending in "%4" is refused.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

bool isUrlText(std::string_view s) {
  // Reading the bytes as unsigned puts non-ASCII ones at 0x80 and above, where the upper bound
  // rejects them; in an address they have to be percent-escaped.
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      return false;
    }
  }
  return true;
}

std::string projectOf(const SessionMeta& s) { return s.cwd.empty() ? std::string() : lastPathComponent(s.cwd); }

constexpr std::size_t kTitlePromptCap = 60;

// What names a session in its item's title: its project, else (a session
// whose folder is not known) the start of its first prompt.
std::string titleName(const SessionMeta& s, const std::string& project) {
  // Also covers a session with neither folder nor prompt: the project returned is then empty.
  if (!project.empty() || s.firstUserPrompt.empty()) return project;
  std::string name = text::graphemePrefix(s.firstUserPrompt, kTitlePromptCap);
  // A shorter byte length means the cap cut something, so the ellipsis marks only shortened
  // prompts.
  if (name.size() < s.firstUserPrompt.size()) name += "\u2026";
  return name;
}

}  // namespace

FoundSession foundSessionOf(const SessionMeta& s) {
  // Filled by position, so the order here must follow the field order of
  // transcripts::SessionAddress.
  return FoundSession{s.sessionId, s.cwd, s.jsonlPath, s.source, s.gitBranch, s.firstUserPrompt};
}

DesktopSearchIndexer::DesktopSearchIndexer(std::weak_ptr<SessionIndex> index, std::weak_ptr<SessionAttacher> coordinator,
                                           std::shared_ptr<platform::WorkerQueue> scoring)
    : index_(std::move(index)),
      coordinator_(std::move(coordinator)),
      lookups_(std::make_shared<platform::SerialQueue>("murla.search.open")),
      scoring_(std::move(scoring)) {}

std::string DesktopSearchIndexer::sessionURL(std::string_view sessionId) {
  return std::string(kScheme) + "://" + std::string(kHost) + "/" + std::string(sessionId);
}

DesktopSearchItem DesktopSearchIndexer::makeSessionItem(const SessionMeta& s) {
  const std::string project = projectOf(s);
  const std::string shortId = transcripts::shortSessionId(s.source, s.sessionId);
  // The identifier must be one parseURL accepts, because describe and activate get it back from
  // the shell.
  return DesktopSearchItem{sessionURL(s.sessionId),
                           "sessions",
                           titleName(s, project) + "  \u00b7  " + shortId,
                           s.lastAssistantSnippet,
                           {project, s.cwd, s.sessionId, shortId},
                           s.mtime};
}

std::optional<SessionURL> DesktopSearchIndexer::parseURL(std::string_view url) {
  if (!isUrlText(url)) return std::nullopt;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return std::nullopt;
  }
  if (url.substr(0, colon) != kScheme) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  // The query and fragment go first, so a slash or an @ inside them cannot affect the host or
  // path.
  if (const auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  const auto slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  // User info and port are ignored: "me@session:80" is compared as "session". The comparison is
  // case-sensitive, as is the scheme's.
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (const auto port = host.find(':'); port != std::string_view::npos) host = host.substr(0, port);
  if (host != kHost || slash == std::string_view::npos) return std::nullopt;

  std::vector<std::string> components;
  std::string_view path = rest.substr(slash);
  // On each pass the path starts with a slash, which is what makes removing one character right.
  // Empty pieces are skipped, so "//abc/" yields just "abc".
  while (!path.empty()) {
    path.remove_prefix(1);  // the "/"
    const auto next = path.find('/');
    const std::string_view piece = path.substr(0, next);
    if (!piece.empty()) {
      // Decoding comes after the split, so an escaped slash (%2F) stays inside its component
      // instead of starting a new one.
      auto decoded = percentDecoded(piece);
      if (!decoded) return std::nullopt;
      components.push_back(std::move(*decoded));
    }
    if (next == std::string_view::npos) break;
    path.remove_prefix(next);
  }
  if (components.empty()) return std::nullopt;
  SessionURL out{components[0], std::nullopt};
  // "/abc/message/m1" gives session abc and message m1. Any other tail after the id is ignored and
  // the address still counts as a session's.
  if (components.size() >= 3 && components[1] == "message") out.messageId = components[2];
  return out;
}

// The result tells only that the address parsed; whether the session exists is settled later, on
// the queues.
bool DesktopSearchIndexer::openFromURLString(const std::string& url) {
  const auto parsed = parseURL(url);
  if (!parsed) return false;
  openSession(parsed->sessionId);
  return true;
}

void DesktopSearchIndexer::openSession(const std::string& sessionId, std::function<void()> notFound) {
  // The job copies the members it needs instead of capturing `this`, so it never touches the
  // indexer once queued.
  lookups_->async([index = index_, coordinator = coordinator_, id = sessionId, notFound = std::move(notFound)] {
    std::optional<SessionMeta> found;
    if (auto idx = index.lock()) found = idx->find(id);
    platform::postMain([coordinator, id, found, notFound] {
      auto c = coordinator.lock();
      // With the coordinator gone nothing more happens, and `notFound` is not called either.
      if (!c) return;
      if (found) c->attachFound(foundSessionOf(*found));
      else if (notFound) notFound();
      else c->sessionNotFound(id);
    });
  });
}

void DesktopSearchIndexer::search(const std::vector<std::string>& terms, IdsReply reply) {
  std::string query;
  for (const auto& t : terms) {
    if (!query.empty()) query += ' ';
    query += t;
  }
  // This reply runs at once on the caller's thread, before search returns, unlike the posted one
  // below.
  if (text::trimWhitespaceAndNewlines(query).empty()) {  // the shells never list everything
    reply({});
    return;
  }
  lookups_->async([index = index_, scoring = scoring_, query = std::move(query), reply = std::move(reply)]() mutable {
    std::vector<std::string> out;
    if (auto i = index.lock()) {
      // Hits of other kinds are passed over; only session rows become addresses, in the searcher's
      // order.
      for (const auto& hit : Searcher::search(*i->searchCorpus(), query, {}, std::nullopt, scoring.get()))
        if (const auto* row = std::get_if<SessionHit>(&hit)) out.push_back(sessionURL(row->session.sessionId));
    }
    // Posted even when the index is gone, so the shell gets an empty list rather than no answer.
    platform::postMain([reply = std::move(reply), out = std::move(out)]() mutable { reply(std::move(out)); });
  });
}

void DesktopSearchIndexer::describe(const std::vector<std::string>& identifiers, ResultsReply reply) {
  lookups_->async([index = index_, identifiers, reply = std::move(reply)]() mutable {
    std::vector<Result> out;
    if (auto i = index.lock()) {
      for (const auto& identifier : identifiers) {
        const auto url = parseURL(identifier);
        // Identifiers that do not parse or are no longer found are left out, so the reply can be
        // shorter than the request; each result carries its identifier for matching.
        if (!url) continue;
        const auto meta = i->lookup(url->sessionId);
        if (!meta) continue;
        const DesktopSearchItem item = makeSessionItem(*meta);
        out.push_back(Result{item.identifier, item.title, item.description});
      }
    }
    platform::postMain([reply = std::move(reply), out = std::move(out)]() mutable { reply(std::move(out)); });
  });
}

void DesktopSearchIndexer::activate(const std::string& identifier) { openFromURLString(identifier); }

}  // namespace murla::search
