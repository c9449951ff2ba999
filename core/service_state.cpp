#include "core/service_state.h"

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/state_lock.h"
#include "platform/paths.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

namespace murla {

std::optional<double> ServiceState::_testTimeoutOverride;

namespace {

// The state file is shared with other programs: once update() reports
// success the new content, rename included, is on disk.
Status replaceFile(const std::string& path, const std::string& bytes) {
  return files::writeAtomically(path, bytes, {0644, files::Sync::FileAndFolder});
}

void takeString(const Json& obj, const char* key, std::string& field) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) field = it->get<std::string>();
}

void takeDouble(const Json& obj, const char* key, double& field) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_number()) field = it->get<double>();
}

std::optional<int> wholeInt(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT_MAX)) return static_cast<int>(u);
      return std::nullopt;
    }
    auto i = v.get<std::int64_t>();
    if (i >= INT_MIN && i <= INT_MAX) return static_cast<int>(i);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d >= INT_MIN && d <= INT_MAX) return static_cast<int>(d);
  }
  return std::nullopt;
}

void takeInt(const Json& obj, const char* key, int& field) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (auto v = wholeInt(*it)) field = *v;
}

void takeBool(const Json& obj, const char* key, bool& field) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (it->is_boolean()) {
    field = it->get<bool>();
  } else if (it->is_number()) {
    double d = it->get<double>();
    if (d == 1) field = true;
    else if (d == 0) field = false;
  }
}

LogPtr updateLog() {
  return Log::shared()->child({{"class", "ServiceState"}, {"method", "update"}});
}

}  // namespace

const std::string& ServiceState::path() {
  static const std::string p = platform::homeDir() + "/.claude/tts/state.json";
  return p;
}

ServiceState ServiceState::read() { return readFrom(path()); }

ServiceState ServiceState::readFrom(const std::string& filePath) {
  auto bytes = files::read(filePath);
  if (!bytes) return ServiceState();
  auto obj = json::parseObject(*bytes);
  if (!obj) return ServiceState();
  return from(*obj);
}

ServiceState ServiceState::from(const Json& obj) {
  ServiceState s;
  if (!obj.is_object()) return s;
  takeString(obj, "voice", s.voice);
  takeDouble(obj, "speed", s.speed);
  takeString(obj, "player", s.player);
  takeInt(obj, "volume", s.volume);
  takeBool(obj, "muted", s.muted);
  takeBool(obj, "paused", s.paused);
  takeBool(obj, "captions", s.captions);
  takeBool(obj, "synthesizing", s.synthesizing);
  takeString(obj, "lastSpeakError", s.lastSpeakError);
  takeDouble(obj, "lastSpeakErrorAt", s.lastSpeakErrorAt);
  takeBool(obj, "duckOnDictation", s.duckOnDictation);
  takeBool(obj, "voiceCommandsEnabled", s.voiceCommandsEnabled);
  takeBool(obj, "autoSubmitEnabled", s.autoSubmitEnabled);
  return s;
}

bool ServiceState::update(const Mutation& mutation) { return updateAt(path(), mutation); }

bool ServiceState::updateWaitingAtMost(double lockTimeout, const Mutation& mutation) {
  return updateAt(path(), mutation, lockTimeout);
}

bool ServiceState::updateAt(const std::string& filePath, const Mutation& mutation) {
  return updateAt(filePath, mutation, StateLock::defaultTimeout);
}

bool ServiceState::updateAt(const std::string& filePath, const Mutation& mutation, double lockTimeout) {
  const double timeout = _testTimeoutOverride.value_or(lockTimeout);
  try {
    return StateLock::withLock(filePath, timeout, [&]() -> bool {
      Json obj = Json::object();
      auto r = files::readAll(filePath);
      if (!r && r.code() != ENOENT) {
        // Not merely missing: starting from an empty object would wipe every
        // key another program keeps here.
        updateLog()->warn("state file unreadable; skipping write",
                          {{"input", {{"path", filePath}, {"error", std::strerror(r.code())}}}});
        return false;
      }
      if (r) {
        if (auto parsed = json::parseObject(*r)) {
          obj = std::move(*parsed);
        } else {
          // Not a JSON object (malformed, truncated, an array): keep what is
          // there before replacing it, so that nothing is lost silently.
          const std::string copy = filePath + ".corrupt";
          if (auto kept = replaceFile(copy, *r); !kept) {
            updateLog()->warn("state file is not a JSON object and could not be kept; skipping write",
                              {{"input", {{"path", filePath}, {"copy", copy}, {"error", kept.message()}}}});
            return false;
          }
          updateLog()->warn("state file is not a JSON object; kept a copy and starting afresh",
                            {{"input", {{"path", filePath}, {"copy", copy}, {"bytes", r->size()}}}});
        }
      }
      try {
        mutation(obj);
      } catch (const std::exception& e) {
        updateLog()->error("state mutation threw; skipping write", ErrorInfo(e), {{"input", {{"path", filePath}}}});
        return false;
      }
      if (!obj.is_object()) {
        updateLog()->warn("state mutation left no JSON object; skipping write", {{"input", {{"path", filePath}}}});
        return false;
      }
      auto bytes = json::pretty(obj);
      if (!bytes) {
        updateLog()->warn("state has no JSON form; skipping write", {{"input", {{"path", filePath}}}});
        return false;
      }
      if (auto written = replaceFile(filePath, *bytes); !written) {
        updateLog()->warn("state write failed", {{"input", {{"path", filePath}, {"error", written.message()}}}});
        return false;
      }
      return true;
    });
  } catch (const StateLockError& e) {
    updateLog()->warn("state-lock timeout; skipping write",
                      {{"input", {{"path", filePath}, {"timeoutMs", std::llround(timeout * 1000.0)}}},
                       {"cause", Log::serializeError(ErrorInfo(e))}});
    return false;
  }
}

Json ServiceState::toJson() const {
  return Json{{"voice", voice},
              {"speed", speed},
              {"player", player},
              {"volume", volume},
              {"muted", muted},
              {"paused", paused},
              {"captions", captions},
              {"synthesizing", synthesizing},
              {"lastSpeakError", lastSpeakError},
              {"lastSpeakErrorAt", lastSpeakErrorAt},
              {"duckOnDictation", duckOnDictation},
              {"voiceCommandsEnabled", voiceCommandsEnabled},
              {"autoSubmitEnabled", autoSubmitEnabled}};
}

std::optional<ServiceState> ServiceState::decode(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  ServiceState s;
  auto str = [&](const char* k, std::string& f) {
    auto it = obj.find(k);
    if (it == obj.end() || !it->is_string()) return false;
    f = it->get<std::string>();
    return true;
  };
  auto num = [&](const char* k, double& f) {
    auto it = obj.find(k);
    if (it == obj.end() || !it->is_number()) return false;
    f = it->get<double>();
    return true;
  };
  auto boolean = [&](const char* k, bool& f) {
    auto it = obj.find(k);
    if (it == obj.end() || !it->is_boolean()) return false;
    f = it->get<bool>();
    return true;
  };
  auto vol = obj.find("volume");
  std::optional<int> v = vol == obj.end() ? std::nullopt : wholeInt(*vol);
  if (!v) return std::nullopt;
  s.volume = *v;
  if (str("voice", s.voice) && num("speed", s.speed) && str("player", s.player) && boolean("muted", s.muted) &&
      boolean("paused", s.paused) && boolean("captions", s.captions) &&
      boolean("synthesizing", s.synthesizing) && str("lastSpeakError", s.lastSpeakError) &&
      num("lastSpeakErrorAt", s.lastSpeakErrorAt) && boolean("duckOnDictation", s.duckOnDictation) &&
      boolean("voiceCommandsEnabled", s.voiceCommandsEnabled) &&
      boolean("autoSubmitEnabled", s.autoSubmitEnabled)) {
    return s;
  }
  return std::nullopt;
}

}  // namespace murla
