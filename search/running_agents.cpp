#include "search/running_agents.h"

#include "core/files.h"
#include "transcripts/agents.h"
#include "transcripts/model.h"

#include <dirent.h>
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

bool isRegularHistory(const std::string& path, double* mtime = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (mtime) *mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  return true;
}

bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The top of the git work tree `folder` is in: the nearest folder, itself
// included, that holds a ".git" (a folder, or a file in a linked tree).
std::optional<std::string> gitWorkTreeTop(std::string folder) {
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
  return RunningAiderScan(procRoot).look();
}

RunningAiderScan::RunningAiderScan(std::string procRoot) : procRoot_(std::move(procRoot)) {}

std::vector<RunningSession> RunningAiderScan::look() {
  std::vector<RunningSession> found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir(procRoot_.c_str()), &::closedir);
  if (!proc) return found;
  if (looks_++ % kFullLookEvery == 0) {
    otherOnce_.clear();
    passedOver_.clear();
  }
  const uid_t me = ::getuid();
  std::set<std::string> seen, otherNow, passedNow;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string_view pidName = entry->d_name;
    if (pidName.empty() || !std::all_of(pidName.begin(), pidName.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::string pid(pidName);
    if (passedOver_.contains(pid)) {
      passedNow.insert(std::move(pid));
      continue;
    }
    const std::string dir = procRoot_ + "/" + pid;
    const auto other = [&] { (otherOnce_.contains(pid) ? passedNow : otherNow).insert(pid); };
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) continue;
    if (st.st_uid != me) {
      other();
      continue;
    }
    std::string comm;
    if (auto bytes = files::readRange(dir + "/comm", 0, 64)) comm = std::move(bytes).value();
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // Most processes are neither aider nor an interpreter: their command
    // lines are left unread, which keeps the scan cheap on a busy desktop.
    if (comm != kAiderCommand && !comm.starts_with("python")) {
      other();
      continue;
    }
    std::vector<std::string> argv;
    if (auto bytes = files::readRange(dir + "/cmdline", 0, kMaxCmdlineRead)) {
      std::string_view rest = *bytes;
      while (!rest.empty() && argv.size() < 3) {
        const std::size_t nul = rest.find('\0');
        argv.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
      }
    }
    if (!isAiderProcess(comm, argv)) continue;
    const auto cwd = readProcLink(dir + "/cwd");
    if (!cwd) continue;
    const auto history = aiderHistoryFor(*cwd);
    if (!history || !seen.insert(*history).second) continue;
    RunningSession session;
    session.id = aiderSessionId(*history);
    session.transcript = *history;
    session.cwd = history->substr(0, history->rfind('/'));
    if (session.cwd.empty()) session.cwd = "/";
    session.source = std::string(transcripts::historySourceId(transcripts::HistorySource::Aider));
    isRegularHistory(*history, &session.mtimeSeconds);
    found.push_back(std::move(session));
  }
  // Only the pids this listing holds: one gone from it is forgotten.
  otherOnce_ = std::move(otherNow);
  passedOver_ = std::move(passedNow);
  std::stable_sort(found.begin(), found.end(),
                   [](const RunningSession& a, const RunningSession& b) { return a.mtimeSeconds > b.mtimeSeconds; });
  return found;
}

}  // namespace murla::search
