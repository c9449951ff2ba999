#pragma once
// Codex rollouts in the two shapes current Codex writes, made here: each line
// {"timestamp":…,"type":…,"payload":{…}} with the key order Codex uses.
//  - The command-line tool: a session_meta of about 22 KB (the whole
//    instructions), a short and a long developer message (together about
//    25 KB), so that the first user message starts at byte 47,658; the
//    AGENTS.md and environment turns, the turn context, then each user turn
//    twice (a message and a user_message event) among reasoning, tool calls,
//    token counts and answers.
//  - The desktop app ("originator":"Codex Desktop", "source":"vscode"): a
//    session_meta of 26,766 bytes followed at once by the first user turn,
//    which, like every user turn, is only a user_message event; its answers
//    are response_item messages further on.

#include "core/json.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace murla::search::codex_fixture {

enum class Origin { Cli, Desktop };

struct Rollout {
  std::string bytes;
  std::string prompt;      // the first prompt as a list shows it
  std::string lastAnswer;  // the newest answer as a list shows it
  // User and assistant messages, each user turn once: the context turns
  // the command-line tool writes as user messages count as they are.
  std::int64_t messages = 0;
  std::size_t firstUserAt = 0;  // where the first user message (of either form) starts
  std::string cwd;
  std::string branch;
};

inline constexpr std::size_t kCliFirstUserAt = 47'658;
inline constexpr std::size_t kDesktopFirstUserAt = 26'766;

inline std::string jsonString(const std::string& text) { return Json(text).dump(); }

inline std::string stampAt(int second) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "2026-05-02T09:%02d:%02d.%03dZ", (second / 60) % 60, second % 60,
                (second * 37) % 1000);
  return buffer;
}

inline std::string line(int second, const std::string& type, const std::string& payload) {
  return R"({"timestamp":")" + stampAt(second) + R"(","type":")" + type + R"(","payload":)" + payload + "}\n";
}

inline std::string message(const std::string& role, const std::string& text) {
  const std::string part = role == "assistant" ? "output_text" : "input_text";
  return R"({"type":"message","role":")" + role + R"(","content":[{"type":")" + part + R"(","text":)" +
         jsonString(text) + "}]}";
}

// Text that reads like instructions, of exactly `bytes` bytes once quoted
// (each line feed is written as two bytes).
inline std::string instructions(std::size_t bytes) {
  static const std::string sentence =
      "You are Codex, a coding agent running in a terminal on the user's computer. Keep the user informed, "
      "prefer \"rg\" for searching, and never revert changes you did not make.\n";
  std::string text;
  while (jsonString(text + sentence).size() <= bytes) text += sentence;
  while (jsonString(text + "x").size() <= bytes) text += "x";
  return text;
}

// A line whose padded text is sized so that the whole line is `total` bytes.
template <typename Make>
std::string lineOfSize(std::size_t total, Make make) {
  const std::size_t bare = make(std::string()).size();
  return make(instructions(total - bare + 2));  // the quotes of an empty text are already in `bare`
}

inline std::string sessionMeta(Origin origin, const std::string& id, const std::string& cwd,
                               const std::string& branch, std::size_t total) {
  const bool desktop = origin == Origin::Desktop;
  return lineOfSize(total, [&](const std::string& text) {
    return line(0, "session_meta",
                R"({"id":")" + id + R"(","timestamp":")" + stampAt(0) + R"(","cwd":")" + cwd +
                    R"(","originator":")" + (desktop ? "Codex Desktop" : "codex_cli_rs") +
                    R"(","cli_version":"0.63.0","instructions":null,"source":")" + (desktop ? "vscode" : "cli") +
                    R"(","model_provider":"openai","base_instructions":{"text":)" + jsonString(text) +
                    R"(},"git":{"commit_hash":"4f1c2a9e7b3d5c6a8e9f0a1b2c3d4e5f6a7b8c9d","branch":")" + branch +
                    R"(","repository_url":"git@example.org:dev/relay.git"}})");
  });
}

inline std::string userEvent(int second, const std::string& text) {
  return line(second, "event_msg",
              R"({"type":"user_message","message":)" + jsonString(text) + R"(,"images":[],"local_images":[],"text_elements":[]})");
}

// One turn of work after a user turn: token counts, reasoning with its
// encrypted content, a tool call and its output, the answer as an event and
// as a message.
inline std::string work(int second, int turn, const std::string& answer) {
  const std::string call = "call_" + std::to_string(1000 + turn);
  std::string encrypted = "gAAAAABp";
  while (encrypted.size() < 1800 + static_cast<std::size_t>(turn % 5) * 150) encrypted += "Qx7vK2mZ9pLr";
  std::string output = "src/frame.rs:" + std::to_string(40 + turn) + ":    let last = frames.len() - 1;\n";
  while (output.size() < 700) output += "src/frame.rs: for i in 0..last { send(frames[i]); }\n";
  return line(second, "event_msg",
              R"({"type":"token_count","info":null,"rate_limits":{"primary":{"used_percent":4.0,"window_minutes":300}}})") +
         line(second + 1, "response_item",
              R"({"type":"reasoning","summary":[{"type":"summary_text","text":"**Looking at the frame loop**"}],"content":null,"encrypted_content":")" +
                  encrypted + R"("})") +
         line(second + 1, "event_msg", R"({"type":"agent_reasoning","text":"**Looking at the frame loop**"})") +
         line(second + 2, "response_item",
              R"({"type":"function_call","name":"shell_command","arguments":"{\"command\":\"rg -n frames src\",\"workdir\":\"/home/dev/relay\"}","call_id":")" +
                  call + R"("})") +
         line(second + 3, "response_item",
              R"({"type":"function_call_output","call_id":")" + call + R"(","output":)" + jsonString(output) + "}") +
         line(second + 4, "event_msg", R"({"type":"agent_message","message":)" + jsonString(answer) + "}") +
         line(second + 4, "response_item", message("assistant", answer));
}

// A rollout of `turns` user turns (at least 1), the first of which is
// `firstPrompt` as the user sent it; `shown` is what a list shows of it.
inline Rollout rollout(Origin origin, int turns, const std::string& firstPrompt, const std::string& shown) {
  Rollout r;
  r.cwd = "/home/dev/relay";
  r.branch = origin == Origin::Desktop ? "desktop-frames" : "fix/last-frame";
  r.prompt = shown;
  const std::string id = origin == Origin::Desktop ? "019a7c3e-5b21-7d40-9c8e-1f2a3b4c5d6e"
                                                   : "019a7c3e-5b21-7d40-9c8e-6e5d4c3b2a1f";
  if (origin == Origin::Cli) {
    r.bytes = sessionMeta(origin, id, r.cwd, r.branch, 22'015);
    r.bytes += line(0, "response_item",
                    message("developer", "<permissions instructions>Filesystem sandboxing defines which files can be "
                                         "read or written. The sandbox is workspace-write.</permissions instructions>"));
    const std::size_t rest = kCliFirstUserAt - r.bytes.size();
    r.bytes += lineOfSize(rest, [](const std::string& text) { return line(0, "response_item", message("developer", text)); });
    r.firstUserAt = r.bytes.size();
    r.bytes += line(1, "response_item",
                    message("user", "# AGENTS.md instructions for " + r.cwd +
                                        "\n\n<INSTRUCTIONS>\nRun `cargo test` before you finish.\n</INSTRUCTIONS>"));
    r.bytes += line(1, "response_item",
                    message("user", "<environment_context>\n  <cwd>" + r.cwd +
                                        "</cwd>\n  <approval_policy>on-request</approval_policy>\n  "
                                        "<sandbox_mode>workspace-write</sandbox_mode>\n  <shell>bash</shell>\n"
                                        "</environment_context>"));
    r.messages += 2;
  } else {
    r.bytes = sessionMeta(origin, id, r.cwd, r.branch, kDesktopFirstUserAt);
    r.firstUserAt = r.bytes.size();
  }
  int second = 2;
  for (int turn = 0; turn < turns; ++turn) {
    const std::string asked = turn == 0 ? firstPrompt : "and the frame before it, turn " + std::to_string(turn) + "?";
    if (origin == Origin::Cli) r.bytes += line(second, "response_item", message("user", asked));
    r.bytes += userEvent(second, asked);
    if (turn == 0 || origin == Origin::Cli)
      r.bytes += line(second, "turn_context",
                      R"({"cwd":")" + r.cwd +
                          R"(","approval_policy":"on-request","sandbox_policy":{"type":"workspace-write"},"model":"gpt-5.1-codex","effort":"medium","summary":"auto"})");
    r.lastAnswer = "The loop stops one frame early; turn " + std::to_string(turn) + " sends it now.";
    r.bytes += work(second + 1, turn, r.lastAnswer);
    r.messages += 2;
    second += 7;
  }
  r.bytes += line(second, "event_msg",
                  R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":51234,"output_tokens":2210}},"rate_limits":null})");
  return r;
}

}  // namespace murla::search::codex_fixture
