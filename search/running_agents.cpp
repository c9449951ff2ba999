/*
 * Finds this user's running aider processes through a proc file system and turns each one's
 * working folder into the session of the history file kept there. A look picks the pids to visit,
 * either from the newest pid or from a directory listing, and examine sorts each into a verdict.
 * The verdicts fill the pid sets that decide which processes the next look visits, so successive
 * looks on one scan object depend on each other. The free functions below hold no state; they map
 * a folder to its history file and that file to an id.
 */
#include "search/running_agents.h"

#include "core/files.h"
#include "transcripts/agents.h"
#include "transcripts/model.h"

#include <dirent.h>
#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

namespace murla::search {

namespace {

// Enough for any command line worth looking at.
constexpr std::size_t kMaxCmdlineRead = 64 * 1024;
constexpr std::string_view kAiderCommand = "aider";

std::string baseNameOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string realPathOf(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : path;
}

// Follows symbolic links, so a link to a regular file passes. `mtime` is written only on success
// and left alone otherwise.
bool isRegularHistory(const std::string& path, double* mtime = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (mtime) *mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  return true;
}

// lstat looks at the entry itself, so a link whose target is gone still counts as existing.
bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The top of the git work tree `folder` is in: the nearest folder, itself
// included, that holds a ".git" (a folder, or a file in a linked tree).
std::optional<std::string> gitWorkTreeTop(std::string folder) {
  // Needs an absolute path, which aiderHistoryFor checks first: a name without a slash would never
  // get shorter. From "/home/u/p" it tries that folder, then "/home/u", "/home" and "/".
  while (!folder.empty()) {
    if (entryExists(folder + "/.git")) return folder;
    if (folder == "/") break;
    const std::size_t slash = folder.rfind('/');
    folder = slash == 0 ? "/" : folder.substr(0, slash);
  }
  return std::nullopt;
}

std::string historyIn(const std::string& folder, const char* name) {
  return folder == "/" ? std::string("/") + name : folder + "/" + name;
}

std::optional<std::string> readProcLink(const std::string& path) {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  // readlink adds no terminator and cuts silently, so a result that fills the buffer may be
  // incomplete and is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

}  // namespace

std::string aiderSessionId(const std::string& historyPath) {
  return "aider-" + transcripts::md5Prefix16(historyPath);
}

std::optional<std::string> aiderHistoryFor(const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return std::nullopt;
  std::vector<std::string> candidates;
  if (auto top = gitWorkTreeTop(folder)) candidates.push_back(historyIn(*top, kAiderHistoryName));
  candidates.push_back(historyIn(folder, kAiderHistoryName));
  // The path is resolved so that a project reached through a symbolic link gives the same path,
  // and so the same session id.
  for (const auto& c : candidates)
    if (isRegularHistory(c)) return realPathOf(c);
  return std::nullopt;
}

bool isAiderProcess(const std::string& comm, const std::vector<std::string>& argv) {
  if (comm == kAiderCommand) return true;
  if (argv.empty()) return false;
  if (baseNameOf(argv[0]) == kAiderCommand) return true;
  // An interpreter running the installed script, or the package.
  if (argv.size() >= 2 && baseNameOf(argv[1]) == kAiderCommand) return true;
  return argv.size() >= 3 && argv[1] == "-m" && (argv[2] == kAiderCommand || argv[2] == "aider.main");
}

std::vector<RunningSession> runningAiderSessions(const std::string& procRoot) {
  // A new scan's first look is a full one, so a single call misses nothing for want of earlier
  // looks.
  return RunningAiderScan(procRoot).look();
}

RunningAiderScan::RunningAiderScan(std::string procRoot) : procRoot_(std::move(procRoot)) {}

std::optional<long> RunningAiderScan::newestPid() const {
  // "0.20 0.18 0.12 1/80 11206": the last field is the pid handed out last.
  const auto bytes = files::readRange(procRoot_ + "/loadavg", 0, 256);
  if (!bytes) return std::nullopt;
  const std::string_view text = *bytes;
  const std::size_t space = text.find_last_of(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string field(text.substr(space + 1));
  char* end = nullptr;
  const long pid = std::strtol(field.c_str(), &end, 10);
  // The field may end in the file's line feed, as in "11206\n"; no digits, other trailing text or
  // a negative number gives nothing, and the caller then lists the directory.
  if (end == field.c_str() || (*end != '\n' && *end != '\0') || pid < 0) return std::nullopt;
  return pid;
}

// Fills `session` only on Found::aider. Found::again marks this user's aider or python processes
// that yield no session now but may at a later look.
RunningAiderScan::Found RunningAiderScan::examine(int procFd, long pid, RunningSession& session) const {
  const std::string name = std::to_string(pid);
  // The name first, in one read (it is at most 16 bytes): most processes
  // are neither aider nor an interpreter, and cost no more than that. The
  // file belongs to whoever the process runs as.
  const int commFd = ::openat(procFd, (name + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  // A process can end between being listed and being opened; that is no verdict on its name, so it
  // enters none of the pid sets.
  if (commFd < 0) return errno == ENOENT || errno == ESRCH ? Found::gone : Found::other;
  char buffer[64];
  const ssize_t n = ::read(commFd, buffer, sizeof buffer);
  std::string comm(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  // Their command lines are left unread, which keeps the scan cheap on a
  // busy desktop.
  struct stat st {};
  const bool interesting = comm == kAiderCommand || comm.starts_with("python");
  // The owner is taken from the descriptor already open, so name and owner are those of the same
  // process even if the pid is reused meanwhile.
  const bool mine = interesting && ::fstat(commFd, &st) == 0 && st.st_uid == ::getuid();
  ::close(commFd);
  if (!mine) return Found::other;
  std::vector<std::string> argv;
  if (const int fd = ::openat(procFd, (name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    if (auto bytes = files::readRange(fd, 0, kMaxCmdlineRead)) {
      std::string_view rest = *bytes;
      // Arguments are separated by NUL bytes, and isAiderProcess looks at no more than three:
      // "python3\0-m\0aider\0" gives "python3", "-m" and "aider".
      while (!rest.empty() && argv.size() < 3) {
        const std::size_t nul = rest.find('\0');
        argv.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
      }
    }
    ::close(fd);
  }
  if (!isAiderProcess(comm, argv)) return Found::again;
  const auto cwd = readProcLink(procRoot_ + "/" + name + "/cwd");
  if (!cwd) return Found::again;
  const auto history = aiderHistoryFor(*cwd);
  if (!history) return Found::again;  // no history yet
  session.id = aiderSessionId(*history);
  session.transcript = *history;
  session.cwd = history->substr(0, history->rfind('/'));
  // A history directly under the root leaves an empty string before its only slash.
  if (session.cwd.empty()) session.cwd = "/";
  session.source = std::string(transcripts::historySourceId(transcripts::HistorySource::Aider));
  // If the file has vanished since it was found, the time stays 0 and the session sorts last.
  isRegularHistory(*history, &session.mtimeSeconds);
  return Found::aider;
}

std::vector<RunningSession> RunningAiderScan::look() {
  std::vector<RunningSession> found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir(procRoot_.c_str()), &::closedir);
  if (!proc) return found;
  // True for the first look, the 13th, the 25th and so on. Clearing both sets makes every listed
  // process be read again.
  const bool full = looks_++ % kFullLookEvery == 0;
  if (full) {
    otherOnce_.clear();
    passedOver_.clear();
  }
  // Read before the pids are: a process made after it has a later pid, which
  // the next look visits.
  const std::optional<long> newest = newestPid();
  std::vector<long> visits;
  // A newest pid below the last one means the numbers wrapped around, so the range would be
  // meaningless. With 300 pids last listed, a step from 11206 to 11210 visits 11207 to 11210,
  // while a step of 400 lists the directory instead.
  const bool byNewPids = !full && newest && newestPid_ && *newest >= *newestPid_ &&
                         *newest - *newestPid_ <= std::max(kFewestVisits, lastListed_);
  if (byNewPids) {
    // A pid handed out since is a new process, whatever had it before.
    for (long pid = *newestPid_ + 1; pid <= *newest; ++pid) {
      passedOver_.erase(pid);
      visits.push_back(pid);
    }
    visits.insert(visits.end(), otherOnce_.begin(), otherOnce_.end());
    visits.insert(visits.end(), again_.begin(), again_.end());
    // A reused pid can be both in the new range and in a remembered set; it must be visited once.
    std::sort(visits.begin(), visits.end());
    visits.erase(std::unique(visits.begin(), visits.end()), visits.end());
  } else {
    long listed = 0;
    std::set<long> present;
    while (const dirent* entry = ::readdir(proc.get())) {
      const std::string_view name = entry->d_name;
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      const long pid = std::strtol(entry->d_name, nullptr, 10);
      ++listed;
      if (passedOver_.contains(pid)) {
        present.insert(pid);
        continue;
      }
      visits.push_back(pid);
    }
    lastListed_ = listed;
    // Only the pids this listing holds: one gone from it is forgotten.
    std::erase_if(passedOver_, [&](long pid) { return !present.contains(pid); });
  }
  // Stored even when empty, which makes the next look list the directory too.
  newestPid_ = newest;

  // This descriptor belongs to `proc`, which must stay open until the visits are done.
  const int procFd = ::dirfd(proc.get());
  std::set<std::string> seen;
  std::set<long> otherNow, againNow;
  for (const long pid : visits) {
    RunningSession session;
    switch (examine(procFd, pid, session)) {
      case Found::gone:
        break;
      case Found::other:
        // The second such verdict in a row passes the pid over. This reads the previous look's
        // set, so the new one is gathered apart and moved in after the loop.
        if (otherOnce_.contains(pid)) passedOver_.insert(pid);
        else otherNow.insert(pid);
        break;
      case Found::aider:
        againNow.insert(pid);
        // Two aider processes in one project share a history and give one session, yet both pids
        // stay in the set to visit again.
        if (seen.insert(session.transcript).second) found.push_back(std::move(session));
        break;
      case Found::again:
        againNow.insert(pid);
        break;
    }
  }
  // Replaced rather than merged, so pids that have gone or changed verdict drop out.
  otherOnce_ = std::move(otherNow);
  again_ = std::move(againNow);
  std::stable_sort(found.begin(), found.end(),
                   [](const RunningSession& a, const RunningSession& b) { return a.mtimeSeconds > b.mtimeSeconds; });
  return found;
}

}  // namespace murla::search
