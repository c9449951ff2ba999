#pragma once
// A voice-command dispatch whose six actions only write down their effect
// ("skip", "setPaused(true)", "adjustVolume(-10)", …), for the suites and the
// unit tests that check which action a command runs.

#include "ports/voice_commands.h"

#include <string>
#include <vector>

namespace murla::selftest {

struct EffectLog {
  std::vector<std::string> entries;

  ports::VoiceCommandDispatch dispatch() {
    auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
    ports::VoiceCommandDispatch d;
    d.skip = [this] { entries.push_back("skip"); };
    d.setPaused = [this, flag](bool v) { entries.push_back("setPaused(" + flag(v) + ")"); };
    d.setMuted = [this, flag](bool v) { entries.push_back("setMuted(" + flag(v) + ")"); };
    d.adjustVolume = [this](int step) { entries.push_back("adjustVolume(" + std::to_string(step) + ")"); };
    d.restart = [this] { entries.push_back("restart"); };
    d.clear = [this] { entries.push_back("clear"); };
    return d;
  }
  // ["skip", "clear"]
  std::string list() const {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? ", \"" : "\"") + entries[i] + "\"";
    return out + "]";
  }
};

}  // namespace murla::selftest
