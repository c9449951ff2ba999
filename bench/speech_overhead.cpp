// What the one-shot engine itself costs around the script it runs: naming
// and creating the run folder, the lexicon, writing the text file, starting
// the child through the child-process layer, waiting, checking the WAV and
// removing the folder. The script is a stub that writes an empty WAV and
// exits at once; its own run time is measured alone (spawned and reaped with
// nothing else) and taken off. Prints the medians beside the goal.
//
//   build/bench/bench_speech_overhead [runs=200]
#include "bench/goal.h"
#include "speech/kokoro_process_engine.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Goal: under 10 ms per call beyond the script's own run time.
constexpr double kGoalMs = 10.0;

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The stub's run alone: spawn, run, reap.
double runAlone(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return msSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace murla::speech;
  const int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  const std::string dir = std::filesystem::temp_directory_path().string() + "/bench-speech-overhead";
  std::filesystem::create_directories(dir);
  const std::string stub = dir + "/uv";
  {
    // Called as: run --script <script> <text file> <out.wav>
    std::ofstream(stub) << "#!/bin/sh\n: > \"$5\"\n";
    ::chmod(stub.c_str(), 0755);
  }
  const std::string script = dir + "/tts_kokoro.py";
  std::ofstream(script) << "stub\n";
  const std::string out = dir + "/out.wav";
  const std::string text =
      "The parser now reads the whole record before it hands it on, so a partial line is kept for the next read.";

  KokoroProcessEngine engine(script, [stub] { return std::optional(stub); });
  const SpeechConfig config(VoiceID(VoiceID::Namespace::kokoro, "af_heart"));
  std::vector<double> engineMs;
  std::vector<double> aloneMs;
  int failures = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    try {
      engine.synthesize(text, config, SynthesisSink::file(out), Chunking::combined, {});
      engineMs.push_back(msSince(start));
    } catch (const SynthError& e) {
      if (++failures == 1) std::fprintf(stderr, "synthesis failed: %s\n", e.what());
    }
    aloneMs.push_back(runAlone(stub, {"run", "--script", script, dir + "/text", out}));
  }
  std::filesystem::remove_all(dir);

  const double engineMedian = murla::bench::median(engineMs);
  const double aloneMedian = murla::bench::median(aloneMs);
  std::printf("one-shot engine around a stub script, %d runs (%d failed)\n", runs, failures);
  std::printf("  %-44s %10.3f ms\n", "whole call (median)", engineMedian);
  std::printf("  %-44s %10.3f ms\n", "the stub run alone (median)", aloneMedian);
  murla::bench::Goals goals;
  goals.under("engine's own cost per call", engineMedian - aloneMedian, kGoalMs, "ms");
  if (failures) return 1;
  return goals.exitStatus();
}
