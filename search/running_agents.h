#pragma once
// Sessions found from the agents' running processes rather than from a
// folder of sessions. Aider keeps its chat history inside each project (the
// top of its git work tree, else the folder it was started in), which no
// session root lists: a running `aider` process of this user says where to
// look. Read from /proc; nothing here starts a program or keeps a file open.
//
// Any thread; each call reads anew.

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace murla::search {

inline constexpr const char* kAiderHistoryName = ".aider.chat.history.md";

// One session of a running agent.
struct RunningSession {
  std::string id;
  std::string cwd;         // the folder the history file is in
  std::string transcript;  // the history file
  std::string source;      // the agent's id
  double mtimeSeconds = 0;
  bool operator==(const RunningSession&) const = default;
};

// The id an Aider history gets wherever it is found (here, the companion
// tool's `on`): "aider-" and the first 16 hex digits of the MD5 of its
// absolute path, so the same file is one session on every route.
std::string aiderSessionId(const std::string& historyPath);

// Where the Aider session run in `folder` keeps its history: the file at the
// top of the git work tree the folder is in, else the folder's own; the
// first of them that is a regular file. Nothing when neither is.
std::optional<std::string> aiderHistoryFor(const std::string& folder);

// Whether a process, by its name (/proc/<pid>/comm) and its arguments, is
// Aider: run by its own name, as a script given to an interpreter, or as
// "python -m aider".
bool isAiderProcess(const std::string& comm, const std::vector<std::string>& argv);

// The Aider sessions of this user's running aider processes, one per
// history file, newest change first. `procRoot` is /proc except in tests.
std::vector<RunningSession> runningAiderSessions(const std::string& procRoot = "/proc");

// The same, asked again and again (a service looks every few seconds): a
// look reads the name of each process it has not passed over yet. On a busy
// desktop most processes are neither aider nor an interpreter, and reading
// every one's name at every look was the most of what an idle service did.
// A process is passed over once two looks in a row found it another user's
// or named otherwise (a shell between its fork and its exec of aider has
// the shell's name for a moment), and for good when it is gone from /proc.
// Every kFullLookEvery-th look reads every process again, for one that
// became aider by an exec of its own, without a new pid.
//
// Listing /proc costs the kernel a good deal for every process there, while
// most looks find no process they have not seen: between full looks, where
// /proc/loadavg names the newest pid, a look visits only the pids handed out
// since the look before (new pids are handed out in turn, until they wrap
// around) and the processes it had to look at again, unless those new pids
// are more than the last listing held. Not thread-safe: one caller at a
// time.
class RunningAiderScan {
 public:
  static constexpr int kFullLookEvery = 12;
  // New pids a look visits one by one rather than list /proc: at least
  // this many, else as many as the last listing found.
  static constexpr long kFewestVisits = 64;

  explicit RunningAiderScan(std::string procRoot = "/proc");
  std::vector<RunningSession> look();

 private:
  enum class Found { gone, other, again, aider };
  Found examine(int procFd, long pid, RunningSession& session) const;
  std::optional<long> newestPid() const;

  std::string procRoot_;
  int looks_ = 0;
  std::optional<long> newestPid_;  // /proc/loadavg's at the last look
  long lastListed_ = 0;           // pids the last listing held
  std::set<long> otherOnce_;      // found otherwise by the last look only
  std::set<long> passedOver_;     // found otherwise by two looks in a row
  std::set<long> again_;          // looked at again at every look (aider, interpreters)
};

}  // namespace murla::search
