#include "dictation/model/friendly_error.h"

#include "core/text.h"

namespace murla::dictation {

FriendlyError friendlyDictationError(std::string_view rawError) {
  const std::string t = text::lowercased(rawError);
  auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  // A paste that typed nothing: why, and where the text is now.
  if (has("text not typed")) {
    const char* why = "Dictated text not typed";
    if (has("more than"))
      why = "Clipboard too large";
    else if (has("answer"))
      why = "Clipboard not answering";
    else if (has("taken over"))
      why = "Clipboard unavailable";
    else if (has("modifier"))
      why = "A key was held down";
    else if (has("xtest"))
      why = "Can't type into windows";
    return FriendlyError{why, has("middle-click") ? "Middle-click to paste it" : "The text was not typed"};
  }
  // The first row that matches wins; a "model" text without "download" or
  // "not" goes on to the rows below it. Each message fits the pill's line.
  const char* message = "Dictation couldn't start";
  if (has("x11 window"))
    message = "Key works in X11 only";
  else if (has("input monitoring") || has("choose another key") || has("could not register"))
    message = "Choose another key";
  else if (has("model") && (has("download") || has("not")))
    message = "Download the model";
  else if (has("no sound server"))
    message = "No sound server";  // what the setup list's microphone row says too
  else if (has("microphone") || has("mic ") || has("permission") || has("sound server"))
    message = "Check the microphone";
  else if (has("accessibility"))
    message = "Typing not available";
  else if (has("engine") || has("whisper") || has("unavailable") || has("binarynotfound"))
    message = "whisper-cli is missing";
  return FriendlyError{message, "Tap to open Settings"};
}

}  // namespace murla::dictation
