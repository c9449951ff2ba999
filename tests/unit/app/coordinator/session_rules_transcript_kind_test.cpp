// The attach check takes what a transcript is from the agent table: a file
// for most agents, a folder of message files for OpenCode. Whatever else
// stands at the path (a FIFO, a device, the other kind, a link leading to
// one of these) is refused before anything is written.
#include "app/coordinator/session_rules.h"
#include "transcripts/agents.h"

#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <variant>

namespace murla::app {
namespace {

// Reduces the check's result to one string, the refusal's message or "accepted", so that each case
// is a single comparison that also shows the reason on failure. The cwd is empty and the home
// doesn't exist, so the transcript path passed in has to stand on its own.
std::string outcome(const std::string& source, const std::string& transcript) {
  const auto checked = SessionRules::checkAttach({"s-1", "", transcript, source, "", ""}, "/nonexistent-home");
  if (const auto* refusal = std::get_if<AttachRefusal>(&checked)) return refusal->message;
  return "accepted";
}

// Runs every kind of path against every agent in the table, so an agent added there is covered
// without a change here.
TEST(SessionRulesTranscriptKind, EachAgentAttachesTheKindItWritesAndNothingElse) {
  const std::string dir = test_support::freshFolder("attach-kinds");
  const std::string file = dir + "/transcript.jsonl";
  const std::string folder = dir + "/ses_1";
  const std::string fifo = dir + "/pipe";
  test_support::writeFile(file, "{}\n");
  test_support::writeFile(folder + "/msg_1.json", "{}");
  // Nothing opens the other end of this pipe. A check that opened it for plain blocking reading
  // would hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(file.c_str(), (dir + "/link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink(folder.c_str(), (dir + "/link-to-folder").c_str()), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), (dir + "/link-to-pipe").c_str()), 0);

  for (const auto& agent : transcripts::agentTable()) {
    const std::string source(agent.id);
    SCOPED_TRACE(source);
    const bool folderAgent = agent.transcriptKind == transcripts::TranscriptKind::Folder;
    const std::string wrongKind = folderAgent ? "attach: transcript is not a folder"
                                              : "attach: transcript is not a regular file";
    // The two flags say which kind of agent accepts the path. A link carries the flags of its
    // target, and a path with both false is refused for every agent.
    const struct {
      const char* what;
      std::string path;
      bool fileKind, folderKind;
    } cases[] = {
        {"a file", file, true, false},
        {"a folder", folder, false, true},
        {"a FIFO", fifo, false, false},
        {"a device", "/dev/null", false, false},
        {"a link to a file", dir + "/link-to-file", true, false},
        {"a link to a folder", dir + "/link-to-folder", false, true},
        {"a link to a FIFO", dir + "/link-to-pipe", false, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const bool fits = folderAgent ? c.folderKind : c.fileKind;
      EXPECT_EQ(outcome(source, c.path), fits ? "accepted" : wrongKind);
    }
  }
  // Pins one folder agent by name; were the table to hold none, the loop above would never try the
  // folder side.
  EXPECT_EQ(transcripts::findAgent("opencode")->transcriptKind, transcripts::TranscriptKind::Folder);
}

// The message file inside holds 5000 bytes, yet the plan's size must be 0: a folder has no byte
// position to start reading from.
TEST(SessionRulesTranscriptKind, AFolderStartsFromNoByteOffset) {
  const std::string folder = test_support::freshFolder("attach-kinds-offset") + "/ses_2";
  test_support::writeFile(folder + "/msg_1.json", std::string(5000, ' '));
  const auto checked = SessionRules::checkAttach({"ses_2", "", folder, "opencode", "", ""}, "/nonexistent-home");
  // Must be fatal, since std::get below throws if the result holds a refusal.
  ASSERT_TRUE(std::holds_alternative<AttachPlan>(checked));
  EXPECT_EQ(std::get<AttachPlan>(checked).size, 0);
  EXPECT_EQ(std::get<AttachPlan>(checked).source, "opencode");
}

}  // namespace
}  // namespace murla::app
