#pragma once
// Speak-selection on the session bus, where Linux has no Services menu:
// the method dev.murla.Speak1.SpeakText(s) on the object /dev/murla/Murla
// under the name dev.murla.Murla. A desktop's own actions (a file
// manager's script, a shortcut) call it with the text to read. Calls arrive
// on the main queue. Main queue only.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murla::platform {

class SpeakBus {
 public:
  static constexpr const char* kServiceName = "dev.murla.Murla";
  static constexpr const char* kObjectPath = "/dev/murla/Murla";
  static constexpr const char* kInterface = "dev.murla.Speak1";
  // The error a refused call answers with; its message is the handler's.
  static constexpr const char* kRefusedError = "dev.murla.Speak1.Error.NothingToSpeak";

  // Answers nothing when the text was taken, or the message to refuse with.
  using Handler = std::function<std::optional<std::string>(const std::string& text)>;
  // Asked first with the text's length in UTF-16 units, before the text is
  // converted: a message to refuse it with, or nothing to go on.
  using Admit = std::function<std::optional<std::string>(std::size_t utf16Units)>;

  // Registers the object and takes the name. Nothing, with the reason in
  // `error`, when there is no session bus or the name is taken.
  static std::unique_ptr<SpeakBus> publish(Handler handler, Admit admit, std::string* error = nullptr);
  ~SpeakBus();
  SpeakBus(const SpeakBus&) = delete;
  SpeakBus& operator=(const SpeakBus&) = delete;

 private:
  struct Impl;
  explicit SpeakBus(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace murla::platform
