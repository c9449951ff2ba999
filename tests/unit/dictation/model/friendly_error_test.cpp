// The indicator's words for raw dictation errors: the rows by what an error
// speaks of, and the Linux texts of the microphone and the keys, which must
// land on the microphone's row rather than the engine's, and never on a
// settings page Linux does not have.
#include "dictation/model/friendly_error.h"

#include "dictation/model/dictation_coordinator.h"

#include "dictation/model/key_monitors.h"
#include "dictation/model/mic_capture.h"

#include <gtest/gtest.h>

namespace murla::dictation {
namespace {

TEST(FriendlyError, EachErrorGetsTheMessageOfWhatItSpeaksOf) {
  const std::string mic = "Allow microphone access for dictation";
  const std::string engine = "Dictation engine needs setup";
  const struct {
    std::string raw;
    std::string message;
  } cases[] = {
      {"Input Monitoring access needed for the fn key", "Allow Input Monitoring for your hotkey"},
      {"Whisper model not downloaded", "Download the dictation model to start"},
      {"microphone permission denied", mic},
      {"accessibility not granted", "Grant Accessibility access for dictation"},
      {"Whisper engine unavailable", engine},
      {"some totally unexpected failure", "Dictation couldn't start"},
      // What the microphone says on Linux, as the capture prints it: an
      // engineFailed error that is about the device.
      {CaptureError{CaptureError::Kind::engineFailed, "no microphone found"}.description(), mic},
      {CaptureError{CaptureError::Kind::engineFailed, "the microphone could not be opened (busy or missing)"}
           .description(),
       mic},
      {CaptureError{CaptureError::Kind::engineFailed,
                    "no microphone: no sound server (PulseAudio or PipeWire) is running"}
           .description(),
       mic},
      {CaptureError{CaptureError::Kind::engineFailed, "the microphone did not start within 3000 ms"}.description(),
       mic},
      {CaptureError{CaptureError::Kind::engineFailed, "the microphone cannot record 16 kHz mono 16-bit audio"}
           .description(),
       mic},
      // fn cannot be had at all: no permission to grant.
      {std::string(kFnUnavailable), "Dictation couldn't start"},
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
