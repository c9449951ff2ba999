#pragma once
// What the speech script needs on this machine, and the step that mends a
// synthesis that failed: every road that makes speech for the user (reading
// a selection aloud, a voice's sample) names the same step for the same
// cause, and leaves the engine's own words to the log.

#include <optional>
#include <string>
#include <string_view>

namespace murla {

// What the speech script runs with here, looked up as its run finds them:
// python3 and espeak-ng (or espeak) speak when the Kokoro voices are not
// installed; a real uv (not Murla's hand-over runner) fetches those voices
// over the network first.
struct SpeechTools {
  bool python3 = false;
  bool espeak = false;
  bool uv = false;
  // On `searchPath`; `bundledUv` is the runner that ships with Murla, which
  // is not a real uv wherever it is found.
  static SpeechTools find(const std::string& searchPath, const std::optional<std::string>& bundledUv);
  // On this process's PATH, which the speech script inherits.
  static SpeechTools find();
};

// The message of a failed synthesis, led by the step that mends the cause
// `tools` point to (a missing tool to install; with both present, a real uv
// that could not fetch or start the Kokoro engine, or else the script
// itself), and ended by `retry`, how to try again once it is mended ("read
// it again: `murla --speak-selection`").
std::string speechFailureStep(const SpeechTools& tools, std::string_view retry);

}  // namespace murla
