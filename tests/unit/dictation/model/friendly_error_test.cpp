// The indicator's words for raw dictation errors: the rows by what an error
// speaks of, and the Linux texts of the microphone, the keys and the
// recogniser, which must land on their own rows, never on a settings page
// Linux does not have; and every message fits the pill's one line.
#include "dictation/model/friendly_error.h"

#include "dictation/model/dictation_coordinator.h"

#include "keys/key_monitors.h"
#include "dictation/model/mic_capture.h"

#include <gtest/gtest.h>

namespace murla::dictation {

using keys::kFnUnavailable;

namespace {

TEST(FriendlyError, EachErrorGetsTheMessageOfWhatItSpeaksOf) {
  const std::string mic = "Check the microphone";
  const std::string engine = "whisper-cli is missing";
  const struct {
    std::string raw;
    std::string message;
  } cases[] = {
      {"Input Monitoring access needed for the fn key", "Choose another key"},
      {"Whisper model not downloaded", "Download the model"},
      {"microphone permission denied", mic},
      {"accessibility not granted", "Typing not available"},
      {"Whisper engine unavailable", engine},
      {"some totally unexpected failure", "Dictation couldn't start"},
      // What the microphone says on Linux, as the capture prints it: an
      // engineFailed error that is about the device.
      {CaptureError{CaptureError::Kind::engineFailed, "no microphone found"}.description(), mic},
      {CaptureError{CaptureError::Kind::engineFailed, "the microphone could not be opened (busy or missing)"}
           .description(),
       mic},
      // No sound server answered: the pill says what the setup list's
      // microphone row says.
      {CaptureError{CaptureError::Kind::engineFailed, "no microphone: no sound server is running (Connection refused)"}
           .description(),
       "No sound server"},
      {CaptureError{CaptureError::Kind::engineFailed, "no microphone: the sound server did not answer within 1.5 s"}
           .description(),
       mic},
      {CaptureError{CaptureError::Kind::engineFailed, "the microphone did not start within 3000 ms"}.description(),
       mic},
      {CaptureError{CaptureError::Kind::engineFailed, "the microphone cannot record 16 kHz mono 16-bit audio"}
           .description(),
       mic},
      // fn cannot be had at all: no permission to grant, another key to pick.
      {std::string(kFnUnavailable), "Choose another key"},
      {"Could not register Alt+Super+D (already in use)", "Choose another key"},
      {"the F13 key is heard only while an X11 window has the focus", "Key works in X11 only"},
      // whisper-cli was looked for everywhere and not found.
      {"binaryNotFound(\"/usr/local/bin/whisper-cli:/home/u/.local/bin/whisper-cli\")", engine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const FriendlyError f = friendlyDictationError(c.raw);
    EXPECT_EQ(f.message, c.message);
    EXPECT_EQ(f.hint, "Tap to open Settings");
  }
}

TEST(FriendlyError, ARefusedPasteSaysWhyAndWhereTheTextIs) {
  const struct {
    PasteRefusal refusal;
    FriendlyError shown;
  } cases[] = {
      {{"the clipboard holds more than 32 MiB, which could not be put back", true},
       {"Clipboard too large", "Middle-click to paste it"}},
      {{"the clipboard could not be saved (its owner did not answer in full within 300 ms)", true},
       {"Clipboard not answering", "Middle-click to paste it"}},
      {{"the clipboard could not be taken over", false}, {"Clipboard unavailable", "The text was not typed"}},
      {{"a modifier key stayed held (or XTest refused the keys)", true},
       {"A key was held down", "Middle-click to paste it"}},
      {{"there is no X server with XTest to type into", false}, {"Can't type into windows", "The text was not typed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal.why);
    EXPECT_EQ(friendlyDictationError(pasteRefusalMessage(c.refusal)), c.shown);
  }
}

}  // namespace
}  // namespace murla::dictation
