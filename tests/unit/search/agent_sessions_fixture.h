/*
 * Builds small agent sessions on disk for tests to read back. A test makes a Home, passes it to a
 * builder, and gets a Session holding the values a reader should find in the files just written.
 * The expected prompt, snippet and folder are typed once in the Session and again inside the JSON,
 * so the two must be changed together. Where a format wraps or splits the user's words, the
 * Session holds only the plain words.
 */
#pragma once
// One session of each agent that keeps its sessions in a folder of its own,
// written where and as the agent writes it, below a scratch home: the
// session index's discovery tests read them.

#include "tests/unit/test_support.h"

#include <string>
#include <vector>

namespace murla::search::agent_fixture {

// The builders fill this by position, so reordering the fields would silently swap values, as all
// of them are strings.
struct Session {
  std::string source;
  std::string id;
  std::string transcript;  // a file, or OpenCode's message folder
  std::string cwd;         // as the summary gives it ("" where the agent keeps none)
  // The user's own words, without the context or tags an agent puts around them.
  std::string prompt;
  // The visible text of the answer, without thinking or tool calls; empty where the session has no
  // answer yet.
  std::string snippet;
};

// The data and config roots lie below home, so one scratch folder holds everything the builders
// write.
struct Home {
  std::string home, data, config;
};

inline Home makeHome(const std::string& name) {
  const std::string base = test_support::freshFolder(name);
  return {base + "/home", base + "/home/.local/share", base + "/home/.config"};
}

// The id stands only in the file name, not in the JSON lines. Calls with different ids put several
// sessions side by side in one project folder; the same id writes to the same path again.
inline Session claudeCode(const Home& h, const std::string& id = "5a1e0000-1111-2222-3333-444455556666") {
  Session s{"claude-code", id, h.home + "/.claude/projects/-work-app/" + id + ".jsonl", "/work/app",
            "fix the parser", "The parser reads every line now."};
  test_support::writeFile(
      s.transcript,
      R"({"type":"user","cwd":"/work/app","gitBranch":"main","message":{"role":"user","content":"fix the parser"}})"
      "\n"
      R"({"type":"assistant","uuid":"a1","message":{"role":"assistant","content":[{"type":"text","text":"The parser reads every line now."}]}})"
      "\n");
  return s;
}

// Sits in the same project folder as claudeCode's session and differs by its "agent-" name and the
// isSidechain mark. It has no answer, hence the empty snippet.
inline Session claudeSubAgent(const Home& h) {
  Session s{"claude-code", "agent-0f1e2d3c", h.home + "/.claude/projects/-work-app/agent-0f1e2d3c.jsonl", "/work/app",
            "search the code", ""};
  test_support::writeFile(s.transcript,
                          R"({"type":"user","isSidechain":true,"cwd":"/work/app","message":{"role":"user","content":"search the code"}})"
                          "\n");
  return s;
}

// The id is written twice, at the end of the file name and in the session_meta payload, both from
// the one constant.
inline Session codex(const Home& h) {
  const std::string id = "5f0c2a9e-8d41-4c55-9a7e-2b1f6e3d9c10";
  Session s{"codex", id, h.home + "/.codex/sessions/2026/05/02/rollout-2026-05-02T09-00-00-" + id + ".jsonl",
            "/home/dev/parser", "why does the parser test fail?", "The fixture ends without a newline."};
  // The first user message is only environment context, so the expected prompt is the second one.
  // A reader that takes the first user message as it comes would show "<environment_context>"
  // instead.
  test_support::writeFile(
      s.transcript,
      R"({"timestamp":"2026-05-02T09:00:00.010Z","type":"session_meta","payload":{"id":")" + id +
          R"(","cwd":"/home/dev/parser","git":{"branch":"fix/parser"}}})"
          "\n"
          R"({"timestamp":"2026-05-02T09:00:03.500Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>cwd</environment_context>"}]}})"
          "\n"
          R"({"timestamp":"2026-05-02T09:00:03.600Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"why does the parser test fail?"}]}})"
          "\n"
          R"({"timestamp":"2026-05-02T09:00:09.870Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"The fixture ends without a newline."}]}})"
          "\n");
  return s;
}

// The id is the file name without its extension, not the sessionId inside, of which only the first
// eight characters, 3b44bc68, end the name. The document gives a projectHash but no folder, so cwd
// is empty.
inline Session geminiDocument(const Home& h) {
  Session s{"gemini", "session-2026-05-03T08-04-3b44bc68",
            h.home + "/.gemini/tmp/5e88489/chats/session-2026-05-03T08-04-3b44bc68.json", "",
            "which module parses the config?", "core.ts holds the parser you asked about."};
  // The pieces join into one JSON document with no line feeds. The part marked as a thought comes
  // first in the answer and is left out of the expected snippet.
  test_support::writeFile(
      s.transcript,
      R"({"sessionId":"3b44bc68-aaaa","projectHash":"5e88489","messages":[)"
      R"({"id":"u1","type":"user","content":"which module parses the config?"},)"
      R"({"id":"g1","type":"gemini","content":[{"text":"Thinking.","thought":true},{"text":"core.ts holds the parser you asked about."}]}]})");
  return s;
}

// Messages and their text are kept apart: message/ses_fixture1/msg_a001.json has the role, and
// part/msg_a001/ has the words. The message id links them, so renaming it in one place would leave
// a message without text.
inline Session openCode(const Home& h) {
  const std::string storage = h.data + "/opencode/storage";
  Session s{"opencode", "ses_fixture1", storage + "/message/ses_fixture1", "/home/dev/site", "make the header sticky",
            "Done: the header sticks."};
  test_support::writeFile(s.transcript + "/msg_a001.json",
                          R"({"id":"msg_a001","role":"user","sessionID":"ses_fixture1","time":{"created":1}})");
  test_support::writeFile(storage + "/part/msg_a001/prt_a001.json",
                          R"({"id":"prt_a001","type":"text","text":"make the header sticky"})");
  // Only the answer names the working folder here; the user's message has none, and no session
  // record is written.
  test_support::writeFile(
      s.transcript + "/msg_a002.json",
      R"({"id":"msg_a002","role":"assistant","sessionID":"ses_fixture1","path":{"cwd":"/home/dev/site"},"time":{"created":2,"completed":3}})");
  test_support::writeFile(storage + "/part/msg_a002/prt_a002.json",
                          R"({"id":"prt_a002","type":"text","text":"Done: the header sticks."})");
  return s;
}

// A session as OpenCode keeps it right after the first prompt: its record
// under session/<project id>/ (which names the working folder) and the
// user's message, with no answer yet to name the folder again.
inline Session openCodeNewSession(const Home& h) {
  const std::string storage = h.data + "/opencode/storage";
  Session s{"opencode", "ses_6f1d2c3b4a59ZkQm2Xr8PvYt1N", storage + "/message/ses_6f1d2c3b4a59ZkQm2Xr8PvYt1N",
            "/home/dev/shop", "add a cart badge", ""};
  // The one place that names /home/dev/shop. The folder name repeats the projectID, and the
  // title's time is the same instant as created, 1780652467118 ms. The title is a placeholder, so
  // the expected prompt comes from the message part instead.
  test_support::writeFile(
      storage + "/session/4b0ea68d7af9a6031a7ffda7ad66e0cb83315750/ses_6f1d2c3b4a59ZkQm2Xr8PvYt1N.json",
      R"({"id":"ses_6f1d2c3b4a59ZkQm2Xr8PvYt1N","version":"0.15.8","projectID":"4b0ea68d7af9a6031a7ffda7ad66e0cb83315750",)"
      R"("directory":"/home/dev/shop","title":"New session - 2026-06-05T09:41:07.118Z",)"
      R"("time":{"created":1780652467118,"updated":1780652467118}})");
  test_support::writeFile(
      s.transcript + "/msg_90e2d3c4b001Hq2Lm7Xb9Rk1Aa.json",
      R"({"id":"msg_90e2d3c4b001Hq2Lm7Xb9Rk1Aa","sessionID":"ses_6f1d2c3b4a59ZkQm2Xr8PvYt1N","role":"user",)"
      R"("time":{"created":1780652467201}})");
  test_support::writeFile(
      storage + "/part/msg_90e2d3c4b001Hq2Lm7Xb9Rk1Aa/prt_90e2d3c4b002Bz5Tq0Wc3Ns7Dd.json",
      R"({"id":"prt_90e2d3c4b002Bz5Tq0Wc3Ns7Dd","sessionID":"ses_6f1d2c3b4a59ZkQm2Xr8PvYt1N",)"
      R"("messageID":"msg_90e2d3c4b001Hq2Lm7Xb9Rk1Aa","type":"text","text":"add a cart badge"})");
  return s;
}

// Every task's file has the same name, so the id is the folder above it, which here equals the ts
// of the first message.
inline Session cline(const Home& h) {
  Session s{"cline", "1780470000000",
            h.config + "/Code/User/globalStorage/saoudrizwan.claude-dev/tasks/1780470000000/api_conversation_history.json",
            "/home/dev/deploy", "Add a --dry-run flag", "I'll read the deploy script first."};
  // The working folder appears only within the environment_details text, and the prompt only
  // between the task tags. The snippet is what remains of the answer once the thinking and
  // read_file blocks are taken away. Each \n stays as two characters in the raw string, which JSON
  // reads as a line feed.
  test_support::writeFile(
      s.transcript,
      R"([{"role":"user","content":[{"type":"text","text":"<task>\nAdd a --dry-run flag\n</task>"},{"type":"text","text":"<environment_details>\n# VSCode Visible Files\n(No visible files)\n\n# Current Working Directory (/home/dev/deploy) Files\ndeploy.sh\n</environment_details>"}],"ts":1780470000000},)"
      R"({"role":"assistant","content":[{"type":"text","text":"<thinking>read it</thinking>\nI'll read the deploy script first.\n<read_file>\n<path>deploy.sh</path>\n</read_file>"}],"ts":1780470004200}])");
  return s;
}

// The id follows the underscore in the file name and is repeated in the session line, which also
// gives the folder that the directory name spells with dashes.
inline Session pi(const Home& h) {
  const std::string id = "1b7c9e40-2f3a-4d8e-b6a1-0c5d7e9f2a34";
  Session s{"pi", id, h.home + "/.pi/agent/sessions/--home-dev-site--/2026-06-04T07-10-00-000Z_" + id + ".jsonl",
            "/home/dev/site", "make the header sticky", "I'll check the layout stylesheet first."};
  test_support::writeFile(
      s.transcript,
      R"({"type":"session","version":3,"id":")" + id + R"(","timestamp":"2026-06-04T07:10:00.000Z","cwd":"/home/dev/site"})"
      "\n"
      R"({"type":"message","id":"b1","timestamp":"2026-06-04T07:10:05.000Z","message":{"role":"user","content":"make the header sticky"}})"
      "\n"
      R"({"type":"message","id":"c2","timestamp":"2026-06-04T07:10:09.000Z","message":{"role":"assistant","content":[{"type":"thinking","thinking":"layout.css"},{"type":"text","text":"I'll check the layout stylesheet first."}]}})"
      "\n");
  return s;
}

// Writes the files anew on each call. The sub-agent and the new OpenCode session are not included,
// so a test that wants them calls their builders itself. The openCode and pi sessions share a
// prompt and a folder, so a lookup by either one matches both.
inline std::vector<Session> everyAgent(const Home& h) {
  return {claudeCode(h), codex(h), geminiDocument(h), openCode(h), cline(h), pi(h)};
}

}  // namespace murla::search::agent_fixture
