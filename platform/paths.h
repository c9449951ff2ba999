#pragma once
// Where Murla's files live on Linux.

#include <optional>
#include <string>

namespace murla::platform {

// $HOME when the variable is set (even when empty), else the account's home
// folder from the password database.
std::string homeDir();

// The account's home folder from the password database, ignoring $HOME.
std::string osHomeDir();

// homeDir() + "/.claude/tts": shared with the agents and the companion tool.
std::string claudeTtsDir();

// XDG base folders: the variable when it holds an absolute path, else the
// default under homeDir(). Nothing when neither can be found.
std::optional<std::string> xdgConfigHome();  // ~/.config
std::optional<std::string> xdgDataHome();    // ~/.local/share
std::optional<std::string> xdgStateHome();   // ~/.local/state
std::optional<std::string> xdgCacheHome();   // ~/.cache

// Murla's own folders inside them (not created here).
std::optional<std::string> logsDir();        // $XDG_STATE_HOME/Murla
std::optional<std::string> cachesDir();      // $XDG_CACHE_HOME/Murla
std::optional<std::string> appSupportDir();  // $XDG_DATA_HOME/Murla
std::optional<std::string> configDir();      // $XDG_CONFIG_HOME/Murla

// The user's temporary folder with a trailing "/": $TMPDIR when set and
// absolute, else "/tmp/".
std::string tempDir();

// Absolute path of the running executable.
std::string executablePath();

// Whether the running executable is one of the build tree's own (the program,
// a test or a benchmark), which may use the tree's resources and modules. An
// installed copy uses only what was installed beside it.
bool runFromBuildTree();

// The resources folder (scripts/, bin/uv): <prefix>/share/murla beside an
// installed executable, else the source tree's companion/ folder when run from
// the build tree. Nothing when neither exists.
std::optional<std::string> resourcesDir();

}  // namespace murla::platform
