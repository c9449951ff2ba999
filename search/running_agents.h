#pragma once
// Sessions found from the agents' running processes rather than from a
// folder of sessions. Aider keeps its chat history inside each project (the
// top of its git work tree, else the folder it was started in), which no
// session root lists: a running `aider` process of this user says where to
// look. Read from /proc; nothing here starts a program or keeps a file open.
//
// Any thread; each call reads anew.

#include <optional>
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

}  // namespace murla::search
