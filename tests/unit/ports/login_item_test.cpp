// Start at login: the entry rendered from the one template (the program's
// path alone in Exec=, quoted and escaped as desktop entries require, unsafe
// paths refused), and the entry written, kept and removed in a scratch
// XDG_CONFIG_HOME.
#include "platform/paths.h"
#include "ports/login_item.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace murla::ports {
namespace {

namespace fs = std::filesystem;
using test_support::readFile;

std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The entry's lines with its Exec line taken out.
std::vector<std::string> withoutExec(std::string_view text, std::string* exec) {
  std::vector<std::string> rest;
  for (const std::string& line : linesOf(text)) {
    if (line.rfind("Exec=", 0) == 0) *exec = line;
    else rest.push_back(line);
  }
  return rest;
}

// A configuration folder of the test's own, restored afterwards.
class ScratchConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    dir_ = platform::tempDir() + "login-item-config";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_.empty()) ::unsetenv("XDG_CONFIG_HOME");
    else ::setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
    fs::remove_all(dir_);
  }
  std::string entry() const { return dir_ + "/autostart/murla.desktop"; }

  std::string dir_;
  std::string saved_;
};

TEST(LoginItemEntry, ExecHoldsTheAbsoluteProgramAloneQuotedWhereItMustBe) {
  std::string templateExec;
  const std::vector<std::string> templateRest = withoutExec(LoginItem::entryTemplate(), &templateExec);
  ASSERT_EQ(templateExec, "Exec=@MURLA_EXEC@");
  ASSERT_FALSE(templateRest.empty());
  EXPECT_EQ(templateRest.front(), "[Desktop Entry]");

  struct Case {
    const char* program;
    const char* exec;
  };
  const Case cases[] = {
      {"/usr/bin/murla", "Exec=/usr/bin/murla"},
      {"/opt/murla-0.1/bin/murla", "Exec=/opt/murla-0.1/bin/murla"},
      {"/home/a b/bin/murla", R"(Exec="/home/a b/bin/murla")"},
      {"/opt/50%/murla", "Exec=/opt/50%%/murla"},
      {"/opt/a$HOME/murla", R"(Exec="/opt/a\\$HOME/murla")"},
      {"/opt/q\"x/murla", R"(Exec="/opt/q\\"x/murla")"},
      {"/opt/b`id`/murla", R"(Exec="/opt/b\\`id\\`/murla")"},
      {"/opt/back\\slash/murla", R"(Exec="/opt/back\\\\slash/murla")"},
      {"/opt/x;rm -rf ~/murla", R"(Exec="/opt/x;rm -rf ~/murla")"},
  };
  for (const Case& c : cases) {
    const auto rendered = LoginItem::renderEntry(c.program);
    ASSERT_TRUE(rendered) << c.program << ": " << rendered.message();
    std::string exec;
    EXPECT_EQ(withoutExec(*rendered, &exec), templateRest) << c.program;
    EXPECT_EQ(exec, c.exec) << c.program;
  }
}

TEST(LoginItemEntry, RefusesPathsThatAreNotAbsoluteOrHoldControlCharacters) {
  for (const char* program : {"", "murla", "bin/murla", "~/bin/murla", "/opt/a\nExec=/bin/sh", "/opt/\tmurla",
                              "/opt/a\x7f/murla"}) {
    const auto rendered = LoginItem::renderEntry(program);
    EXPECT_FALSE(rendered) << program;
    EXPECT_NE(rendered.message().find("autostart entry"), std::string::npos) << rendered.message();
  }
}

TEST_F(ScratchConfig, WrittenKeptAndRemovedUnderTheConfigFolder) {
  ASSERT_EQ(LoginItem::entryPath(), entry());
  EXPECT_FALSE(LoginItem::isEnabled());
  EXPECT_TRUE(LoginItem::setEnabled(false).ok()) << "nothing to remove is no failure";

  ASSERT_TRUE(LoginItem::setEnabled(true, "/usr/bin/murla").ok());
  EXPECT_TRUE(LoginItem::isEnabled());
  EXPECT_EQ(readFile(entry()), *LoginItem::renderEntry("/usr/bin/murla"));

  // An entry that is there (perhaps edited by the user) is left alone.
  test_support::writeFile(entry(), "[Desktop Entry]\nExec=/usr/bin/murla\nHidden=true\n");
  ASSERT_TRUE(LoginItem::setEnabled(true, "/elsewhere/murla").ok());
  EXPECT_EQ(readFile(entry()), "[Desktop Entry]\nExec=/usr/bin/murla\nHidden=true\n");

  ASSERT_TRUE(LoginItem::setEnabled(false).ok());
  EXPECT_FALSE(LoginItem::isEnabled());
  EXPECT_FALSE(fs::exists(entry()));
}

// Under a umask of 000 the autostart folder made here is this user's alone
// (nobody else may drop an entry into it) and the entry is writable by the
// user only.
TEST_F(ScratchConfig, TheFolderAndTheEntryAreTheUsersWhateverTheUmask) {
  const mode_t old = ::umask(0);
  const bool written = LoginItem::setEnabled(true, "/usr/bin/murla").ok();
  ::umask(old);
  ASSERT_TRUE(written);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/autostart").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(entry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(ScratchConfig, ByDefaultTheEntryStartsTheRunningProgram) {
  ASSERT_TRUE(LoginItem::setEnabled(true).ok());
  std::string exec;
  withoutExec(readFile(entry()), &exec);
  EXPECT_EQ(exec, "Exec=" + platform::executablePath());
  EXPECT_EQ(exec.rfind("Exec=/", 0), 0u);
}

TEST_F(ScratchConfig, AnUnsafeProgramWritesNothingAndAFolderInTheWayIsReported) {
  EXPECT_FALSE(LoginItem::setEnabled(true, "relative/murla").ok());
  EXPECT_FALSE(fs::exists(entry()));

  // Something that is not a file where the entry goes: the failure says so
  // and nothing is destroyed.
  fs::create_directories(entry() + "/kept");
  EXPECT_TRUE(LoginItem::isEnabled());
  const Status removed = LoginItem::setEnabled(false);
  EXPECT_FALSE(removed.ok());
  EXPECT_NE(removed.message().find(entry()), std::string::npos) << removed.message();
  EXPECT_TRUE(fs::exists(entry() + "/kept"));
}

}  // namespace
}  // namespace murla::ports
