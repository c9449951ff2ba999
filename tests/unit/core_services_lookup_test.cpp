// Tool and script lookup, shell quoting, palette and agent themes.
#include "core/brand_palette.h"
#include "core/ctl_locator.h"
#include "core/script_resolver.h"
#include "transcripts/harness_theme.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using murla::CtlInvocation;
using murla::CtlLocator;
using murla::HarnessTheme;
using murla::Rgb;
using murla::ScriptResolver;
using murla::ScriptResolverError;

namespace {

// Gives each test its own temporary directory, so lookups run against a file tree the test builds
// itself and TearDown removes.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters in place, so the template must
    // be a mutable buffer that ends in them.
    std::string pattern = fs::temp_directory_path().string() + "/core-lookup.XXXXXX";
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates `rel` under dir_ along with any missing parent folders, and returns the full path so
  // it can be compared with a lookup result. An existing file is overwritten. The mode is set
  // explicitly because some lookups accept only executable files.
  std::string file(const std::string& rel, bool executable = false) {
    std::string p = dir_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before a lookup can
    // see the file.
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), executable ? 0755 : 0644);
    return p;
  }
  std::string dir_;
};

// Runs `line` through /bin/sh and returns what `printf '%s\n' "$@"`-style
// argument echoing sees.
std::string shellWords(const std::string& line) {
  // `set --` turns the words into positional parameters even if the first one begins with a dash.
  // The brackets keep word boundaries and empty words visible: `a 'b c' ''` prints `[a][b c][]`.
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
  std::string out;
  char buf[256];
  // Signed, because read returns -1 on error; the loop stops on that as well as on 0. End of file
  // arrives only when every write end is closed, so the parent closes its own copy before reading.
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status;
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace

// An empty string becomes '' because a bare one would vanish from the command line. A single quote
// cannot be escaped inside single quotes, so the quoting is closed, an escaped quote added, and
// the quoting reopened: it's gives 'it'\''s'. The tilde is quoted because a leading one would
// expand to the home directory.
TEST(ShellQuoting, BareOnlyWhenEveryCharacterIsSafe) {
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
  // The space would split the path, the quote would open a string and $(here) would run a command
  // if either path reached the shell bare.
  CtlInvocation::Resolved r{"/opt/my node/bin/node", "/tmp/it's $(here)/ctl.js"};
  // The last argument is empty and must still arrive as a word of its own, shown as the final [].
  EXPECT_EQ(shellWords(r.shellCommand({"pair", "--name", "a b;c", ""})),
            "[/opt/my node/bin/node][/tmp/it's $(here)/ctl.js][pair][--name][a b;c][]");
  EXPECT_EQ(CtlInvocation::Resolved({"/usr/bin/node", "/opt/murla/ctl.js"}).shellCommand(),
            "/usr/bin/node /opt/murla/ctl.js");
}

// Leading spaces are skipped, the first word becomes the node path, and everything after the one
// space that ends it is the script, kept verbatim. So "  node  /a b/ctl.js" gives "node" and " /a
// b/ctl.js", with the second space still in front. A value without both parts gives no result
// here.
TEST(CtlInvocationResolve, EnvironmentSplitting) {
  // Both fallbacks find nothing, so a result can come only from the environment value.
  auto none = [] { return std::optional<std::string>(); };
  auto noScript = [](const std::string&) { return std::optional<std::string>(); };
  const struct {
    const char* value;
    std::optional<CtlInvocation::Resolved> want;
  } cases[] = {
      {"/usr/bin/node /opt/murla/ctl.js", CtlInvocation::Resolved{"/usr/bin/node", "/opt/murla/ctl.js"}},
      {"  node  /a b/ctl.js", CtlInvocation::Resolved{"node", " /a b/ctl.js"}},
      {"node ", std::nullopt},
      {"node", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CtlInvocation::resolve("/h", {{"TTS_CTL_CMD", c.value}}, none, noScript), c.want) << c.value;
  }
}

// With no environment override, resolve asks the two injected functions. The script function must
// receive the home passed to resolve, not one taken from the process.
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
  auto r = CtlInvocation::resolve("/scratch/F", {}, node, script);
  ASSERT_TRUE(r);
  EXPECT_EQ(seenHome, "/scratch/F");
  EXPECT_EQ(r->script, "/scratch/F/.claude/tts/ctl.js");
  // Restarts the count so that it covers only the next call.
  nodeCalls = 0;
  EXPECT_FALSE(CtlInvocation::resolve("/h", {}, node, [](const std::string&) { return std::optional<std::string>(); }));
  EXPECT_EQ(nodeCalls, 0) << "no script: node is not looked for";
}

// The first executable candidate in list order wins; the nvm default is consulted only when no
// candidate is usable.
TEST_F(LookupTest, NodeCandidatesInOrderThenNvm) {
  const std::string a = file("opt/homebrew/node", true);
  const std::string b = file("usr/local/node", true);
  const std::string plain = file("usr/plain/node", false);
  const std::string home = dir_ + "/home";
  const std::string nvmNode = file("home/.nvm/versions/node/v20.1.0/bin/node", true);
  // Called for its side effect of creating the alias folder, since an ofstream does not create
  // folders. The next line replaces the content.
  file("home/.nvm/alias/default");
  // The alias has no leading v and ends in a newline, yet it must lead to the folder v20.1.0.
  std::ofstream(home + "/.nvm/alias/default") << "20.1.0\n";

  EXPECT_EQ(CtlLocator::resolveNodeBinary({a, b}, home), a);
  EXPECT_EQ(CtlLocator::resolveNodeBinary({plain, b}, home), b) << "not executable: skipped";
  EXPECT_EQ(CtlLocator::resolveNodeBinary({dir_ + "/missing", plain}, home), nvmNode) << "'v' added";

  // lts/<name> is followed once.
  std::ofstream(home + "/.nvm/alias/default") << "lts/iron";
  file("home/.nvm/alias/lts/iron");
  std::ofstream(home + "/.nvm/alias/lts/iron") << "v20.1.0";
  EXPECT_EQ(CtlLocator::nvmDefaultNodeBinary(home), nvmNode);
  // The chain is now default, lts/iron, lts/hydrogen, which would take a second hop to resolve.
  std::ofstream(home + "/.nvm/alias/lts/iron") << "lts/hydrogen";
  EXPECT_EQ(CtlLocator::nvmDefaultNodeBinary(home), std::nullopt) << "second indirection not followed";
  // An alias of nothing but whitespace counts as no default version.
  std::ofstream(home + "/.nvm/alias/default") << "  \n";
  EXPECT_EQ(CtlLocator::nvmDefaultNodeBinary(home), std::nullopt);

  // Only the first three places and their order are fixed; the list may grow behind them. The
  // assertion on the size also guards the indexing.
  const auto& places = CtlLocator::nodeCandidates();
  ASSERT_GE(places.size(), 3u);
  EXPECT_EQ(places[0], "/opt/homebrew/bin/node");
  EXPECT_EQ(places[1], "/usr/local/bin/node");
  EXPECT_EQ(places[2], "/usr/bin/node");
}

// Files are added from the lowest priority to the highest while the earlier ones stay in place, so
// each step proves that the new location beats those before it. The pointer file comes first and
// the scripts folder under the resources last.
TEST_F(LookupTest, CtlPathCandidates) {
  const std::string home = dir_ + "/home";
  const std::string res = dir_ + "/checkout/companion";
  fs::create_directories(res);
  EXPECT_EQ(CtlLocator::resolveCtlPath(home, res), std::nullopt);
  const std::string besideScripts = file("checkout/companion/scripts/ctl.js");
  EXPECT_EQ(CtlLocator::resolveCtlPath(home, res), besideScripts);
  const std::string shipped = file("checkout/companion/cli/ctl.js");
  EXPECT_EQ(CtlLocator::resolveCtlPath(home, res), shipped);
  EXPECT_EQ(CtlLocator::resolveCtlPath(home, std::nullopt), std::nullopt) << "no resources: not looked at";
  const std::string installed = file("home/.claude/tts/ctl.js");
  EXPECT_EQ(CtlLocator::resolveCtlPath(home, res), installed);
  const std::string plugin = file("home/.claude/plugins/repo/ctl.js");
  EXPECT_EQ(CtlLocator::resolveCtlPath(home, res), plugin);
  // This location is the parent of the resource folder: checkout/companion leads to
  // checkout/ctl.js.
  const std::string checkout = file("checkout/ctl.js");
  EXPECT_EQ(CtlLocator::resolveCtlPath(home, res), checkout);
  const std::string pointed = file("elsewhere/ctl.js");
  file("home/.local/share/Murla/ctl-path.txt");
  // The blank line and the spaces around the path must be trimmed before it is used.
  std::ofstream(CtlLocator::pointerFilePath(home)) << "\n  " << pointed << "  \n";
  EXPECT_EQ(CtlLocator::pointerFilePath(home), home + "/.local/share/Murla/ctl-path.txt");
  EXPECT_EQ(CtlLocator::resolveCtlPath(home, res), pointed);
}

TEST_F(LookupTest, ScriptLookupOrderAndError) {
  // Neither path exists yet. The second names the executable itself, and the lookup uses its
  // folder: bin/murla leads to bin/tts.js.
  ScriptResolver::Install install{dir_ + "/share/murla", dir_ + "/bin/murla"};
  const std::string home = dir_ + "/home";
  try {
    ScriptResolver::resolve("tts.js", install, home);
    // FAIL records a failure and returns from the test, so it does not end up in the catch block
    // below.
    FAIL() << "found a script that does not exist";
  } catch (const ScriptResolverError& e) {
    // The message lists the places in the order they were tried, which is also the order of
    // priority checked below.
    EXPECT_EQ(std::string(e.what()), "Couldn't find tts.js. Looked in:\n  " + dir_ + "/share/murla/scripts/tts.js\n  " +
                                         home + "/.claude/tts/tts.js\n  " + dir_ + "/bin/tts.js");
    EXPECT_EQ(e.attempted().size(), 3u);
  }
  // Again built from the lowest priority up, so every new file has to win over the ones already
  // there.
  const std::string beside = file("bin/tts.js");
  EXPECT_EQ(ScriptResolver::resolve("tts.js", install, home), beside);
  const std::string user = file("home/.claude/tts/tts.js");
  EXPECT_EQ(ScriptResolver::resolve("tts.js", install, home), user);
  const std::string shipped = file("share/murla/scripts/tts.js");
  EXPECT_EQ(ScriptResolver::resolve("tts.js", install, home), shipped);
  fs::remove(shipped);
  EXPECT_EQ(ScriptResolver::resolve("tts.js", install, home), user) << "no cache";

  // Without a resource folder or an executable path, only the place under home is left to try.
  ScriptResolver::Install bare{std::nullopt, std::nullopt};
  try {
    ScriptResolver::resolve("tts_kokoro.py", bare, home);
    FAIL();
  } catch (const ScriptResolverError& e) {
    ASSERT_EQ(e.attempted().size(), 1u);
    EXPECT_EQ(e.attempted()[0], home + "/.claude/tts/tts_kokoro.py");
  }
}

// Goes through a missing file, one without execute permission and an executable one; only the last
// is returned. Without a resource folder there is nowhere to look.
TEST_F(LookupTest, BundledUvMustBeAnExecutableFile) {
  ScriptResolver::Install install{dir_ + "/res", std::nullopt};
  EXPECT_EQ(ScriptResolver::bundledUv(install), std::nullopt);
  const std::string uv = file("res/bin/uv", false);
  EXPECT_EQ(ScriptResolver::bundledUv(install), std::nullopt);
  ::chmod(uv.c_str(), 0755);
  EXPECT_EQ(ScriptResolver::bundledUv(install), uv);
  EXPECT_EQ(ScriptResolver::bundledUv({std::nullopt, std::nullopt}), std::nullopt);
}

// ---------------------------------------------------------------------------

TEST(Themes, ExactValuesOfTheRegistry) {
  // The rows must stay in the order of HarnessTheme::all(), because the loop compares the two by
  // index.
  const struct {
    const HarnessTheme& theme;
    const char* id;
    const char* name;
    const char* chip;
    bool experimental;
    Rgb start;
  } rows[] = {
      {HarnessTheme::claude(), "claude-code", "Claude Code", "CC", false, {1.0, 0.71, 0.3}},
      {HarnessTheme::codex(), "codex", "Codex CLI", "CDX", false, {0.31, 0.76, 0.97}},
      {HarnessTheme::gemini(), "gemini", "Gemini CLI", "GEM", false, {0.56, 0.49, 1.0}},
      {HarnessTheme::aider(), "aider", "Aider", "AID", false, {1.0, 0.65, 0.15}},
      {HarnessTheme::cline(), "cline", "Cline", "CLN", true, {0.31, 0.82, 0.66}},
      {HarnessTheme::opencode(), "opencode", "OpenCode", "OC", true, {1.0, 0.43, 0.78}},
      {HarnessTheme::pi(), "pi", "Pi", "PI", false, {0.0, 0.78, 0.74}},
  };
  ASSERT_EQ(HarnessTheme::all().size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(HarnessTheme::all()[i], r.theme);
    EXPECT_EQ(r.theme.id, r.id);
    EXPECT_EQ(r.theme.displayName(), r.name);
    EXPECT_EQ(r.theme.chipLabel(), r.chip);
    EXPECT_EQ(r.theme.isExperimental(), r.experimental);
    EXPECT_EQ(r.theme.accentStart, r.start);
    EXPECT_EQ(r.theme.chipColor(), r.start);
    EXPECT_EQ(HarnessTheme::current(r.id), r.theme);
  }
  // The table covers only accentStart, so these lines sample the remaining colours, each from a
  // different theme.
  EXPECT_EQ(HarnessTheme::pi().inkOnAccent, (Rgb{0.0, 0.07, 0.06}));
  EXPECT_EQ(HarnessTheme::gemini().glowColor, (Rgb{0.5, 0.65, 1.0}));
  EXPECT_EQ(HarnessTheme::codex().accentEnd, (Rgb{0.36, 0.42, 1.0}));
}

TEST(Themes, ClaudeIsTheBrandAndTheFallback) {
  const auto& c = HarnessTheme::claude();
  EXPECT_EQ(c.accentStart, murla::murlaAccentColors()[0]);
  EXPECT_EQ(c.accentEnd, murla::murlaAccentColors()[1]);
  EXPECT_EQ(c.glowColor, murla::murlaBrandGlowColor());
  EXPECT_EQ(c.inkOnAccent, murla::murlaInkOnAccent());
  // Ids are matched exactly: a different case or a leading space already makes an id unknown, and
  // it gets the fallback.
  for (const char* s : {"totally-made-up-harness", "", "Codex", " codex"}) EXPECT_EQ(HarnessTheme::current(s), c) << s;
}

// An id outside the registry serves as its own display name, and its chip is the first three
// characters in upper case, or fewer if the id is shorter.
TEST(Themes, UnknownIdsAndEquality) {
  HarnessTheme t{"zed-editor", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
  EXPECT_EQ(t.displayName(), "zed-editor");
  EXPECT_EQ(t.chipLabel(), "ZED");
  t.id = "q";
  EXPECT_EQ(t.chipLabel(), "Q");
  t.id = "éa\u0301x";  // graphemes, not bytes
  // The letter a and its combining accent count as one character, so the x is still the third.
  // Counting code points would stop at the accent and lose the x.
  EXPECT_EQ(t.chipLabel(), "\u00C9A\u0301X");
  HarnessTheme u = t;
  EXPECT_EQ(u, t);
  // Only one field differs, which shows that the ink colour takes part in the comparison.
  u.inkOnAccent = {0.1, 0, 0};
  EXPECT_NE(u, t);
  EXPECT_EQ(t.accentGradient().colors, (std::vector<Rgb>{t.accentStart, t.accentEnd}));
  EXPECT_EQ(t.accentGradientVertical().direction, murla::LinearGradient::Direction::TopToBottom);
}

// Compares without tolerance, so even a small change to a constant fails here.
TEST(Palette, ExactConstants) {
  EXPECT_EQ(murla::murlaAccentColors(), (std::vector<Rgb>{{1.0, 0.71, 0.3}, {1.0, 0.43, 0.42}}));
  EXPECT_EQ(murla::murlaAccentGradient().direction, murla::LinearGradient::Direction::LeadingToTrailing);
  // The vertical gradient shares its colours with the horizontal one.
  EXPECT_EQ(murla::murlaAccentGradientVertical().colors, murla::murlaAccentColors());
  EXPECT_EQ(murla::murlaBrandGlowColor(), (Rgb{1.0, 0.5, 0.3}));
  EXPECT_EQ(murla::murlaInkOnAccent(), (Rgb{0.1, 0.05, 0.0}));
  EXPECT_EQ(murla::murlaPanelBackground().colors, (std::vector<Rgb>{{0.12, 0.12, 0.12}, {0.06, 0.06, 0.06}}));
  EXPECT_EQ(murla::murlaPanelBackground().direction, murla::LinearGradient::Direction::TopToBottom);
}
