#pragma once
// Finding the companion scripts ("tts_kokoro.py", "tts.js") and the uv
// runner that ship with the program. Only looks; never copies, installs or
// runs anything, and keeps no state.
//
// The places stand in for the application bundle: the resources folder
// (<prefix>/share/murla when installed, the source tree's companion/ folder
// in a build tree) and the folder that holds the executable.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace murla {

// A failed lookup. what() is "Couldn't find <name>. Looked in:\n  <p1>\n  <p2>…"
// with every attempted path, in the order tried.
class ScriptResolverError : public std::runtime_error {
 public:
  ScriptResolverError(std::string name, std::vector<std::string> attempted);
  const std::string& name() const { return name_; }
  const std::vector<std::string>& attempted() const { return attempted_; }

 private:
  std::string name_;
  std::vector<std::string> attempted_;
};

struct ScriptResolver {
  // Where the program's own files are; each may be missing.
  struct Install {
    std::optional<std::string> resourcesDir;    // holds scripts/ and bin/uv
    std::optional<std::string> executablePath;
    static Install current();                   // this process
  };

  // The script `name` at, in order: <resources>/scripts/<name>,
  // <home>/.claude/tts/<name>, <executable's folder>/<name>. Existence is the
  // only test (links followed, any kind of entry). `home` defaults to the
  // account's home folder (not $HOME). Throws ScriptResolverError.
  static std::string resolve(const std::string& name, const Install& install = Install::current(),
                             const std::optional<std::string>& home = std::nullopt);

  static constexpr const char* kokoroScriptName = "tts_kokoro.py";
  static std::string kokoroScript();  // kokoroScriptName, in this process's places
  static std::string ttsJsScript();   // "tts.js"

  // <resources>/bin/uv when it is an executable file; nothing otherwise
  // (callers then run `uv` through /usr/bin/env).
  static std::optional<std::string> bundledUv(const Install& install = Install::current());
};

}  // namespace murla
