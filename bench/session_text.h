#pragma once
// Text for the search benchmarks' generated sessions: the words their
// prompts, replies and tool output are made of (some beyond ASCII, as real
// ones are), and session ids shaped like the agent's.

#include <cstdio>
#include <random>
#include <string>

namespace murla::bench {

inline const char* const kSessionWords[] = {
    "the",     "search",  "panel",    "index",   "kokoro",  "warmup",     "cache",  "fix",     "tests",
    "build",   "socket",  "worker",   "voice",   "summary", "déjà",       "vu",     "naïve",   "größe",
    "日本語",  "テスト",  "🙂",       "café",    "slow",    "release",    "notes",  "routing", "changes",
    "shipped", "pushed",  "merge",    "attach",  "rename",  "folder",     "watch",  "bursts",  "session",
    "query",   "keystroke", "timeline", "speech", "caption", "spectrum",  "ducking", "lexicon", "chunk",
    "queue",   "player",  "transcript"};

inline std::string sessionUuid(std::mt19937_64& rng) {
  char b[40];
  std::snprintf(b, sizeof b, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(rng()),
                static_cast<unsigned>(rng() & 0xffff), static_cast<unsigned>(rng() & 0xffff),
                static_cast<unsigned>(rng() & 0xffff), static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
  return b;
}

}  // namespace murla::bench
