/*
 * Turns a lookup of the speech tools into one sentence of advice. The find() without arguments
 * feeds this process's PATH and the bundled runner to the other, which fills three flags.
 * speechFailureStep() works from those flags alone, so its cause is inferred, not observed.
 */
#include "core/speech_setup.h"

#include "core/script_resolver.h"
#include "core/tool_places.h"

#include <cstdlib>
#include <filesystem>

namespace murla {

SpeechTools SpeechTools::find(const std::string& searchPath, const std::optional<std::string>& bundledUv) {
  // Compares the files themselves, so a link to the bundled runner matches too; with `ec`, a path
  // that cannot be examined yields false instead of throwing.
  auto same = [](const std::string& a, const std::string& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec);
  };
  SpeechTools found;
  found.python3 = findOnSearchPath("python3", searchPath).has_value();
  // The script speaks with whichever of the two it finds.
  found.espeak = findOnSearchPath("espeak-ng", searchPath) || findOnSearchPath("espeak", searchPath);
  const std::optional<std::string> uv = findOnSearchPath("uv", searchPath);
  // Without a bundled runner, whatever uv was found counts.
  found.uv = uv && !(bundledUv && same(*uv, *bundledUv));
  return found;
}

SpeechTools SpeechTools::find() {
  const char* path = std::getenv("PATH");
  // An unset PATH becomes "", since a std::string must not be built from null.
  return find(path ? path : "", ScriptResolver::bundledUv());
}

std::string speechFailureStep(const SpeechTools& tools, std::string_view retry) {
  std::string advice;
  // Without the Kokoro voices the script runs on python3 and speaks with
  // espeak-ng: what is missing of those two is what to install.
  if (!tools.python3 && !tools.espeak) {
    advice = "The speech needs python3 and espeak-ng, and neither is installed: install them with "
             "`sudo apt install python3 espeak-ng`";
  } else if (!tools.python3 || !tools.espeak) {
    // Exactly one is missing here, so having python3 means espeak-ng is the absent one.
    const std::string missing = tools.python3 ? "espeak-ng" : "python3";
    advice = "The speech needs python3 and espeak-ng, and " + missing + " is not installed: install it with "
             "`sudo apt install " + missing + "`";
  } else if (tools.uv) {
    advice = "python3 and espeak-ng are installed; uv could not fetch or start the Kokoro engine, which it "
             "downloads from the network on first use. Check the network connection";
  } else {
    advice = "python3 and espeak-ng are installed, so the speech script itself failed. Reinstall Murla: run "
             "`./run.sh` again in its source folder";
  }
  // Each advice ends without a full stop so that this clause can follow.
  return advice + ", then " + std::string(retry) + ".";
}

}  // namespace murla
