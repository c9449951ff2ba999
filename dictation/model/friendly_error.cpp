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
  // "not" goes on to the rows below it.
  const char* message = "Dictation couldn't start";
  if (has("input monitoring"))
    message = "Allow Input Monitoring for your hotkey";
  else if (has("model") && (has("download") || has("not")))
    message = "Download the dictation model to start";
  else if (has("microphone") || has("mic ") || has("permission"))
    message = "Allow microphone access for dictation";
  else if (has("accessibility"))
    message = "Grant Accessibility access for dictation";
  else if (has("engine") || has("whisper") || has("unavailable"))
    message = "Dictation engine needs setup";
  return FriendlyError{message, "Tap to open Settings"};
}

}  // namespace murla::dictation
