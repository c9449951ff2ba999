// Finding node and the companion tool, and the command line the shell sees.
#include "core/ctl_locator.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using murla::CtlInvocation;
using murla::CtlLocator;

namespace {

// The tests build small file trees under dir_ with file(), which takes a relative path and whether
// the file may be run, and returns the full path.
class CtlLookup : public murla::test_support::ScratchFolder {};

// Runs `line` through /bin/sh and returns what `printf '%s\n' "$@"`-style
// argument echoing sees.
std::string shellWords(const std::string& line) {
  // Brackets around each word make blanks inside it and empty words visible: a, "b c" and "" come
  // out as [a][b c][].
  std::string cmd = "set -- " + line + "; for a in \"$@\"; do printf '[%s]' \"$a\"; done";
  int fds[2];
  if (::pipe(fds) != 0) return "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its writing end by now; with it open, read would never report the end.
  // The output is drained before waitpid, because a child blocked on a full pipe would never exit.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status;
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace

TEST(ShellQuoting, BareOnlyWhenEveryCharacterIsSafe) {
  // An empty word needs '' or it would vanish from the command line. A single quote cannot stand
  // inside single quotes, so it's becomes 'it'\''s': close, an escaped quote, open again. A letter
  // outside ASCII, as in zoë, needs no quotes.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/usr/local/bin/node", "/usr/local/bin/node"},
      {"a-b_c.d+e:f@g%h=i,j", "a-b_c.d+e:f@g%h=i,j"},
      {"/home/zoë/ctl.js", "/home/zoë/ctl.js"},
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"/Applications/Murla 2.app/ctl.js", "'/Applications/Murla 2.app/ctl.js'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"a;b", "'a;b'"},
      {"`x`", "'`x`'"},
      {"~/x", "'~/x'"},
      {"a*b", "'a*b'"},
      {"new\nline", "'new\nline'"},
  };
  for (const auto& c : cases) EXPECT_EQ(CtlInvocation::Resolved::quoteForShell(c.in), c.out) << c.in;
}

// Whatever the paths and words hold, the shell sees exactly them as words.
TEST(ShellQuoting, ShellSeesTheExactWords) {
  // Both paths need quoting themselves, one for its blank, the other for its quote and $(...).
  // With the four arguments the shell must count six words, the last one empty.
  CtlInvocation::Resolved r{"/opt/my node/bin/node", "/tmp/it's $(here)/ctl.js"};
  EXPECT_EQ(shellWords(r.shellCommand({"pair", "--name", "a b;c", ""})),
            "[/opt/my node/bin/node][/tmp/it's $(here)/ctl.js][pair][--name][a b;c][]");
  EXPECT_EQ(CtlInvocation::Resolved({"/usr/bin/node", "/opt/murla/ctl.js"}).shellCommand(),
            "/usr/bin/node /opt/murla/ctl.js");
}

TEST(CtlInvocationResolve, EnvironmentSplitting) {
  // Both lookups come back empty, so a result in the table can only stem from the variable.
  auto none = [] { return std::optional<std::string>(); };
  auto noScript = [](const std::string&) { return std::optional<std::string>(); };
  // Leading blanks are dropped, the next blank ends the program, and the rest is the script
  // exactly as written. In the second row two blanks follow the program: the first separates, the
  // second stays in front of "/a b/ctl.js", whose inner blank splits nothing.
  const struct {
    const char* value;
    std::optional<CtlInvocation::Resolved> want;
  } cases[] = {
      {"/usr/bin/node /opt/murla/ctl.js", CtlInvocation::Resolved{"/usr/bin/node", "/opt/murla/ctl.js"}},
      {"  murla-no-such-node  /a b/ctl.js", CtlInvocation::Resolved{"murla-no-such-node", " /a b/ctl.js"}},
      {"node ", std::nullopt},
      {"node", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CtlInvocation::resolve("/h", {{"TTS_CTL_CMD", c.value}}, none, noScript), c.want) << c.value;
  }
}

// A bare first word is looked up as the shell would: the PATH's folders in
// order, then the usual tool folders; a word with a slash stays as written.
TEST_F(CtlLookup, ABareProgramInTheVariableIsFoundOnThePath) {
  const std::string first = file("first/murla-node", true);
  file("second/murla-node", true);
  file("plain/murla-node", false);
  const std::string folder = dir_ + "/first", second = dir_ + "/second", plain = dir_ + "/plain";
  auto none = [] { return std::optional<std::string>(); };
  auto noScript = [](const std::string&) { return std::optional<std::string>(); };
  // The PATH travels in the map given to resolve, so the process's own environment need not be
  // changed.
  const auto resolved = [&](const std::string& line, const std::string& path) {
    return CtlInvocation::resolve("/h", {{"TTS_CTL_CMD", line}, {"PATH", path}}, none, noScript);
  };
  EXPECT_EQ(resolved("murla-node /x/ctl.js", plain + ":" + folder + ":" + second),
            (CtlInvocation::Resolved{first, "/x/ctl.js"}))
      << "a file that cannot run is passed over, and the first folder that holds one wins";
  // An entry that yields nothing does not end the search; the next folder is tried.
  EXPECT_EQ(resolved("murla-node /x/ctl.js", "relative:" + second), (CtlInvocation::Resolved{second + "/murla-node", "/x/ctl.js"}));
  // The folder on this PATH does hold a runnable murla-node, yet the slash keeps the word from
  // being looked up.
  EXPECT_EQ(resolved("./murla-node /x/ctl.js", folder), (CtlInvocation::Resolved{"./murla-node", "/x/ctl.js"}));
}

TEST(CtlInvocationResolve, ResolversGetTheGivenHomeAndBothAreNeeded) {
  std::string seenHome;
  int nodeCalls = 0;
  auto node = [&] {
    ++nodeCalls;
    return std::optional<std::string>("/usr/bin/node");
  };
  auto script = [&](const std::string& home) {
    seenHome = home;
    return std::optional<std::string>(home + "/.claude/tts/ctl.js");
  };
  // With no variable in the map, both resolvers are asked.
  auto r = CtlInvocation::resolve("/scratch/F", {}, node, script);
  ASSERT_TRUE(r);
  EXPECT_EQ(seenHome, "/scratch/F");
  EXPECT_EQ(r->script, "/scratch/F/.claude/tts/ctl.js");
  // Reset, since the successful call above has already asked for node once.
  nodeCalls = 0;
  EXPECT_FALSE(CtlInvocation::resolve("/h", {}, node, [](const std::string&) { return std::optional<std::string>(); }));
  EXPECT_EQ(nodeCalls, 0) << "no script: node is not looked for";
}

TEST_F(CtlLookup, NodeCandidatesInOrderThenNvm) {
  const std::string a = file("opt/homebrew/node", true);
  const std::string b = file("usr/local/node", true);
  const std::string plain = file("usr/plain/node", false);
  const std::string home = dir_ + "/home";
  // The folder is named v20.1.0 while the alias written below says 20.1.0, so the lookup has to
  // bridge the difference.
  const std::string nvmNode = file("home/.nvm/versions/node/v20.1.0/bin/node", true);
  file("home/.nvm/alias/default");
  // The unnamed stream closes at the end of the statement, so the text is in the file before the
  // next lookup reads it.
  std::ofstream(home + "/.nvm/alias/default") << "20.1.0\n";

  EXPECT_EQ(CtlLocator::resolveNodeBinary({a, b}, home), a);
  EXPECT_EQ(CtlLocator::resolveNodeBinary({plain, b}, home), b) << "not executable: skipped";
  EXPECT_EQ(CtlLocator::resolveNodeBinary({dir_ + "/missing", plain}, home), nvmNode) << "'v' added";

  // lts/<name> is followed once.
  std::ofstream(home + "/.nvm/alias/default") << "lts/iron";
  file("home/.nvm/alias/lts/iron");
  std::ofstream(home + "/.nvm/alias/lts/iron") << "v20.1.0";
  // default names lts/iron, the file alias/lts/iron holds v20.1.0, and that leads to
  // versions/node/v20.1.0/bin/node.
  EXPECT_EQ(CtlLocator::nvmDefaultNodeBinary(home), nvmNode);
  std::ofstream(home + "/.nvm/alias/lts/iron") << "lts/hydrogen";
  EXPECT_EQ(CtlLocator::nvmDefaultNodeBinary(home), std::nullopt) << "second indirection not followed";
  // Blanks and a newline alone count as no default version.
  std::ofstream(home + "/.nvm/alias/default") << "  \n";
  EXPECT_EQ(CtlLocator::nvmDefaultNodeBinary(home), std::nullopt);

  // The fixed places first, in the order the companion tool's docs give,
  // then the user's own folders of the one table of tool places.
  const auto places = CtlLocator::nodeCandidates(home);
  ASSERT_GE(places.size(), 3u);
  EXPECT_EQ(places[0], "/opt/homebrew/bin/node");
  EXPECT_EQ(places[1], "/usr/local/bin/node");
  EXPECT_EQ(places[2], "/usr/bin/node");
  for (const char* own : {"/.local/bin/node", "/.npm-global/bin/node", "/.volta/bin/node"})
    EXPECT_NE(std::find(places.begin(), places.end(), home + own), places.end()) << own;
  // The machine's own node may stand in a fixed place: look at the user's.
  std::ofstream(home + "/.nvm/alias/default") << "20.1.0\n";
  // Only places under the scratch home are kept, so a node installed on the machine cannot decide
  // the result.
  std::vector<std::string> own;
  for (const auto& p : places)
    if (p.rfind(home, 0) == 0) own.push_back(p);
  // None of these places holds a file yet, which leaves nvm; once .local/bin/node exists, it wins
  // over nvm.
  EXPECT_EQ(CtlLocator::resolveNodeBinary(own, home), nvmNode) << "nvm comes last, after every place of the table";
  const std::string local = file("home/.local/bin/node", true);
  EXPECT_EQ(CtlLocator::resolveNodeBinary(own, home), local);
}

// Files are added from the weakest place to the strongest and none is removed, so each step shows
// the new file beating all those before it. From the top, the order is: pointer file, the folder
// above the resources, plugin, ~/.claude/tts, then cli and scripts inside the resources.
TEST_F(CtlLookup, CtlPathCandidates) {
  const std::string home = dir_ + "/home";
  const std::string res = dir_ + "/checkout/companion";
  fs::create_directories(res);
  EXPECT_EQ(CtlLocator::resolveCtlPath(home, res), std::nullopt);
  const std::string besideScripts = file("checkout/companion/scripts/ctl.js");
  EXPECT_EQ(CtlLocator::resolveCtlPath(home, res), besideScripts);
  const std::string shipped = file("checkout/companion/cli/ctl.js");
  EXPECT_EQ(CtlLocator::resolveCtlPath(home, res), shipped);
  // The two files found so far both lie under the resources folder, so without it nothing is left.
  EXPECT_EQ(CtlLocator::resolveCtlPath(home, std::nullopt), std::nullopt) << "no resources: not looked at";
  const std::string installed = file("home/.claude/tts/ctl.js");
  EXPECT_EQ(CtlLocator::resolveCtlPath(home, res), installed);
  const std::string plugin = file("home/.claude/plugins/repo/ctl.js");
  EXPECT_EQ(CtlLocator::resolveCtlPath(home, res), plugin);
  const std::string checkout = file("checkout/ctl.js");
  EXPECT_EQ(CtlLocator::resolveCtlPath(home, res), checkout);
  const std::string pointed = file("elsewhere/ctl.js");
  // Creates the folders too, which the stream on the next line would not do.
  file("home/.local/share/Murla/ctl-path.txt");
  // The pointer's path is surrounded by an empty line and blanks, which must be trimmed before it
  // is used.
  std::ofstream(CtlLocator::pointerFilePath(home)) << "\n  " << pointed << "  \n";
  EXPECT_EQ(CtlLocator::pointerFilePath(home), home + "/.local/share/Murla/ctl-path.txt");
  EXPECT_EQ(CtlLocator::resolveCtlPath(home, res), pointed);
}
