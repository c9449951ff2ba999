#pragma once
// Finding the companion tool ("ctl.js") and a `node` to run it with, and
// turning them into the quoted prefix of a /bin/sh command line. The menu-bar
// controller forwards its lookups here. No answer is remembered, so a tool
// installed or removed while the service runs is seen at the next lookup.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace murla {

struct CtlLocator {
  // The pointer file the companion tool writes with the absolute path of its
  // ctl.js: <data home>/Murla/ctl-path.txt, the data home being
  // $XDG_DATA_HOME for the account's own home folder and
  // <home>/.local/share for any other home.
  static std::string pointerFilePath(const std::string& home);

  // The pointer file wins when it names a file. Otherwise the first that
  // exists of:
  //   - ctl.js beside the resources folder (a source checkout),
  //   - the plugin copy under <home>/.claude/plugins/repo,
  //   - the copy under <home>/.claude/tts,
  //   - cli/ctl.js, then scripts/ctl.js, inside the resources folder.
  // `home` defaults to the account's home folder (not $HOME), `resourcesDir`
  // to the program's resources folder; without one the two resource
  // candidates are skipped. A stale or unreadable pointer is logged (warn).
  static std::optional<std::string> resolveCtlPath(
      const std::optional<std::string>& home = std::nullopt,
      const std::optional<std::string>& resourcesDir = defaultResourcesDir());
  static std::optional<std::string> defaultResourcesDir();

  // The first executable regular file among nodeCandidates() of the
  // account's home, else the nvm default. $PATH is not consulted.
  static std::optional<std::string> resolveNodeBinary();
  // `node` in each folder of the tool places (core/tool_places.h) but nvm's,
  // in the table's order.
  static std::vector<std::string> nodeCandidates(const std::string& home);
  // The same over given places and a given nvm home (tests).
  static std::optional<std::string> resolveNodeBinary(const std::vector<std::string>& candidates,
                                                      const std::string& nvmHome);

  // <home>/.nvm/versions/node/<version>/bin/node for the alias in
  // <home>/.nvm/alias/default (one "lts/" indirection followed).
  static std::optional<std::string> nvmDefaultNodeBinary();
  static std::optional<std::string> nvmDefaultNodeBinary(const std::string& home);

  // The self-test ($TTS_CTL_PATH_RESOLVER_SELFTEST, through the switch
  // table): the eight cases in scratch homes; prints "…: ok (<n> cases)" or
  // its failures to stdout. Returns the exit status.
  static int runCtlPathResolverSelftest();
};

struct CtlInvocation {
  struct Resolved {
    std::string node;
    std::string script;

    bool operator==(const Resolved&) const = default;

    // quoteForShell(node) + " " + quoteForShell(script).
    std::string shellCommand() const;
    // shellCommand() followed by each word quoted: the only sound way to
    // append a subcommand before handing the line to /bin/sh -c.
    std::string shellCommand(const std::vector<std::string>& words) const;

    // Bare when non-empty and made only of letters, marks, digits and
    // "/._+-:@%=,"; otherwise single-quoted with ' written as '\''.
    static std::string quoteForShell(const std::string& s);
  };

  using Env = std::map<std::string, std::string>;
  using NodeResolver = std::function<std::optional<std::string>()>;
  using CtlResolver = std::function<std::optional<std::string>(const std::string& home)>;

  // A non-empty $TTS_CTL_CMD of two words ("<node> <script>", split at the
  // first space after the first word) wins without calling the resolvers;
  // a first word without a slash is looked up as a child's program would
  // be (the environment's PATH, then the usual tool folders of `home`), and
  // kept as it is when not found. Otherwise both resolvers must
  // find something.
  static std::optional<Resolved> resolve(const std::string& home, const Env& env,
                                         const NodeResolver& nodeResolver,
                                         const CtlResolver& ctlResolver);
  // All defaults: the account's home, the process environment, the lookups
  // of CtlLocator.
  static std::optional<Resolved> resolve();
  static Env processEnvironment();
};

}  // namespace murla
