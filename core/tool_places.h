#pragma once
// Where a user's command-line tools live: one table for every lookup of an
// outside program (the agent's `claude` run through /usr/bin/env, `node` for
// the companion tool).
//
// A service started by the desktop (its launcher, the autostart entry) gets
// the session's short PATH, often just /usr/local/bin:/usr/bin:/bin: what a
// login shell adds (~/.local/bin, npm's user prefix, nvm, volta, Claude
// Code's own ~/.claude/local, often reached by an alias) is missing,
// so a tool the user runs every day in a terminal would look uninstalled.
// The table lists those places; a lookup never runs a shell to ask.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla {

struct ToolPlace {
  enum class Root {
    absolute,    // `path` as it is
    home,        // `path` inside the home folder
    nvmDefault,  // the bin folder of nvm's default version (no `path`)
  };
  Root root;
  std::string_view path;
};

// In lookup order: the fixed system folders first (the macOS package
// manager's first, then the usual Unix ones), then the per-user folders, the
// nvm default last.
const std::vector<ToolPlace>& toolPlaces();

// The table's folders for `home`, in order; the nvm entry only when nvm's
// default alias names an installed version.
std::vector<std::string> toolFolders(const std::string& home);
// Only the absolute rows (no home folder involved).
std::vector<std::string> fixedToolFolders();

// <home>/.nvm/versions/node/<version>/bin for the alias in
// <home>/.nvm/alias/default, "v" added when missing, one "lts/" indirection
// followed; nothing when that folder does not hold an executable `node`.
std::optional<std::string> nvmDefaultBinDir(const std::string& home);

// The first executable regular file named `program` in the absolute entries
// of `searchPath` (a PATH value), as a child's program lookup would find it.
std::optional<std::string> findOnSearchPath(std::string_view program, const std::string& searchPath);

// The search path for a child: the entries of `userPath` (the service's own
// PATH) that are absolute, in their order, then the table's folders not
// already listed. Empty and relative entries are dropped: the program
// lookup would read them as the current working folder.
std::string childSearchPath(const std::optional<std::string>& userPath, const std::string& home);

}  // namespace murla
