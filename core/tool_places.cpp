/*
 * Builds a colon-separated search path from the user's own entries and a fixed table of install
 * folders, and finds a program's executable on such a path. Table order is search priority:
 * toolFolders() keeps it, and childSearchPath() appends the result after the user's entries, so
 * those win. Only the table is kept between calls; the nvm folder is worked out from disk each
 * time. Table folders are listed whether or not they exist, since findOnSearchPath() tests the
 * files themselves.
 */
#include "core/tool_places.h"

#include "core/files.h"
#include "core/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace murla {

namespace {

// Unreadable, non-UTF-8 and blank files all give nullopt, so a returned value is never empty.
std::optional<std::string> readTrimmed(const std::string& path) {
  auto bytes = files::read(path);
  if (!bytes || !text::isValidUtf8(*bytes)) return std::nullopt;
  std::string trimmed = text::trimWhitespaceAndNewlines(*bytes);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// stat() follows symlinks, so a link to a program counts. The regular-file test is needed because
// directories usually pass X_OK too.
bool isExecutableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Empty entries are kept: "/a::/b" gives "/a", "", "/b", and an empty string gives one empty
// entry. Callers must filter them.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = path.find(':', start);
    parts.push_back(path.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return parts;
}

}  // namespace

const std::vector<ToolPlace>& toolPlaces() {
  using R = ToolPlace::Root;
  static const std::vector<ToolPlace> places = {
      {R::absolute, "/opt/homebrew/bin"},
      {R::absolute, "/usr/local/bin"},
      {R::absolute, "/usr/bin"},
      {R::absolute, "/bin"},
      {R::absolute, "/snap/bin"},
      {R::absolute, "/home/linuxbrew/.linuxbrew/bin"},
      {R::home, ".local/bin"},       // pip --user, pipx, the agents' own installers
      {R::home, ".npm-global/bin"},  // npm's usual user prefix
      {R::home, ".volta/bin"},
      {R::home, ".claude/local"},  // Claude Code's own local install (often only a shell alias)
      {R::nvmDefault, ""},
  };
  return places;
}

std::vector<std::string> toolFolders(const std::string& home) {
  std::vector<std::string> folders;
  for (const ToolPlace& place : toolPlaces()) {
    switch (place.root) {
      case ToolPlace::Root::absolute:
        folders.emplace_back(place.path);
        break;
      case ToolPlace::Root::home:
        // Without a home, these rows would turn into folders under the root, such as
        // "/.local/bin".
        if (!home.empty()) folders.push_back(home + "/" + std::string(place.path));
        break;
      case ToolPlace::Root::nvmDefault:
        if (auto nvm = nvmDefaultBinDir(home)) folders.push_back(std::move(*nvm));
        break;
    }
  }
  return folders;
}

std::vector<std::string> fixedToolFolders() {
  std::vector<std::string> folders;
  for (const ToolPlace& place : toolPlaces())
    if (place.root == ToolPlace::Root::absolute) folders.emplace_back(place.path);
  return folders;
}

std::optional<std::string> nvmDefaultBinDir(const std::string& home) {
  if (home.empty()) return std::nullopt;
  auto alias = readTrimmed(home + "/.nvm/alias/default");
  if (!alias) return std::nullopt;
  // An LTS alias names another file under alias/, which holds the version. One such step is
  // followed; if that file can't be read, the name stays and the node check below decides.
  if (alias->rfind("lts/", 0) == 0) {
    if (auto lts = readTrimmed(home + "/.nvm/alias/" + *alias)) alias = lts;
  }
  // Version folders start with "v", the alias may not: "20.11.1" becomes "v20.11.1".
  const std::string version = alias->rfind("v", 0) == 0 ? *alias : "v" + *alias;
  const std::string bin = home + "/.nvm/versions/node/" + version + "/bin";
  if (!isExecutableFile(bin + "/node")) return std::nullopt;
  return bin;
}

std::optional<std::string> findOnSearchPath(std::string_view program, const std::string& searchPath) {
  // A name with a slash is already a path, so it is not searched for.
  if (program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
  for (const std::string& folder : splitPath(searchPath)) {
    if (folder.empty() || folder.front() != '/') continue;  // relative entries name the working folder
    std::string candidate = folder + (folder.back() == '/' ? "" : "/") + std::string(program);
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string childSearchPath(const std::optional<std::string>& userPath, const std::string& home) {
  std::vector<std::string> entries;
  auto add = [&entries](const std::string& folder) {
    if (folder.empty() || folder.front() != '/') return;
    // The first occurrence keeps its place. Comparison is by exact text, so "/usr/bin" and
    // "/usr/bin/" both stay.
    if (std::find(entries.begin(), entries.end(), folder) == entries.end()) entries.push_back(folder);
  };
  if (userPath)
    for (const std::string& entry : splitPath(*userPath)) add(entry);
  for (const std::string& folder : toolFolders(home)) add(folder);
  std::string joined;
  for (const std::string& entry : entries) joined += (joined.empty() ? "" : ":") + entry;
  return joined;
}

}  // namespace murla
