#include "core/service_state.h"

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/state_lock.h"
#include "core/text.h"
#include "platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <type_traits>
#include <variant>

namespace murla {

namespace {

// The state file is shared with other programs: once updateAt() reports
// success the new content, rename included, is on disk. The programs that
// share it run as this user, and so only this user may read it.
Status replaceFile(const std::string& path, const std::string& bytes) {
  return files::writeAtomically(path, bytes, {0600, files::Sync::FileAndFolder});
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

// Reading keeps what other programs write: a Boolean may come as 1 or 0.
// Strict decoding takes each kind exactly.
enum class Rule { Forgiving, Strict };

// The value a key of type T takes from `v`; nothing when `v` is of another kind.
template <typename T>
std::optional<T> valueAs(const Json& v, Rule rule) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (v.is_number()) return v.get<double>();
  } else if constexpr (std::is_same_v<T, int>) {
    return wholeInt(v);
  } else {
    static_assert(std::is_same_v<T, bool>);
    if (v.is_boolean()) return v.get<bool>();
    if (rule == Rule::Forgiving && v.is_number()) {
      const double d = v.get<double>();
      if (d == 1) return true;
      if (d == 0) return false;
    }
  }
  return std::nullopt;
}

// Sets the row's member from `v`; false, leaving the member as it was, when
// `v` does not pass the row's rule.
bool take(ServiceState& s, const ServiceStateField& field, const Json& v, Rule rule) {
  return std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(s.*member)>;
        auto value = valueAs<T>(v, rule);
        if (value) s.*member = std::move(*value);
        return value.has_value();
      },
      field.member);
}

// Damaged files set aside ("<path>.corrupt", the newest, then ".corrupt.1"
// and on): enough to find what a misbehaving writer did, however often.
constexpr int kKeptCorruptCopies = 5;

LogPtr updateLog() {
  return Log::shared()->child({{"class", "ServiceState"}, {"method", "update"}});
}

// The last refusal said: the service reads the file at every tick and asks
// to write it as often, and it stays as it is until someone mends it.
struct Refusals {
  std::mutex mutex;
  std::string said;      // "<path>\n<cause>\n<bytes>"
  bool unread = false;  // refused before reading: a read of the file ends it
};

Refusals& refusals() {
  static auto* r = new Refusals();  // used until exit
  return *r;
}

// Says once that a file was refused, and why: `bytes` when it was read (and
// found too deep), nothing when it was refused unread. Another file or
// another cause is said anew, and so is the same one after the file was
// read again in between.
void noteRefused(const std::string& filePath, const std::string& cause, std::optional<std::size_t> bytes) {
  const std::string key = filePath + "\n" + cause + "\n" + (bytes ? std::to_string(*bytes) : std::string());
  {
    std::lock_guard lock(refusals().mutex);
    if (refusals().said == key) return;
    refusals().said = key;
    refusals().unread = !bytes;
  }
  Json input = {{"path", filePath}, {"cause", cause}};
  if (bytes) input["bytes"] = *bytes;
  updateLog()->warn("state file refused; left as it is and not written", {{"input", std::move(input)}});
}

void noteRead(const std::string& filePath) {
  std::lock_guard lock(refusals().mutex);
  if (refusals().unread && refusals().said.starts_with(filePath + "\n")) refusals().said.clear();
}

constexpr std::size_t kSaidValueChars = 80;

// Says `msg` once per value found for `key`: the file is read at every tick
// and every message, and a value written by hand stays until someone mends
// it. Another value is said anew.
void sayOnce(const char* key, const Json& v, const char* msg, Json input) {
  static std::mutex mutex;
  static auto* said = new std::map<std::string, std::string>();  // used until exit
  const std::string value = json::compact(v).value_or("?");
  {
    std::lock_guard lock(mutex);
    auto& last = (*said)[key];
    if (last == value) return;
    last = value;
  }
  // What another program wrote may be long: enough of it to find it.
  input[key] = text::graphemePrefix(value, kSaidValueChars);
  Log::shared()->child({{"class", "ServiceState"}, {"method", "read"}})->warn(msg, {{"input", std::move(input)}});
}

// A speed outside what the engines take, written by hand or by another
// program, would fail every reply: it is held within them (a value of
// another kind reads as the default).
void holdSpeed(ServiceState& s, const Json& v) {
  const bool number = v.is_number();
  const double found = number ? v.get<double>() : s.speed;
  if (number && found >= ServiceState::minSpeed && found <= ServiceState::maxSpeed) return;
  if (number) s.speed = std::clamp(found, ServiceState::minSpeed, ServiceState::maxSpeed);
  sayOnce(state_keys::speed, v,
          number ? "state file speed out of range; held within it" : "state file speed is no number; reading the default",
          {{"used", s.speed}, {"range", {ServiceState::minSpeed, ServiceState::maxSpeed}}});
}

// A volume below 0 would silence every reply and one above 100 means no
// more than 100: a number is held within them, a fraction rounded first to
// the nearest percent (a hand-written 50.5 means about half, not the
// default). Another kind reads as the default; each is said.
void holdVolume(ServiceState& s, const Json& v) {
  const bool number = v.is_number() && !std::isnan(v.get<double>());
  const double found = number ? v.get<double>() : 0;
  const bool whole = number && found == std::trunc(found);
  if (whole && found >= ServiceState::minVolume && found <= ServiceState::maxVolume) return;
  const char* msg = "state file volume is no number; reading the default";
  if (number) {
    const double held = std::clamp<double>(std::round(found), ServiceState::minVolume, ServiceState::maxVolume);
    s.volume = static_cast<int>(held);
    msg = held == std::round(found) ? "state file volume is no whole number; rounded"
                                    : "state file volume out of range; held within it";
  }
  sayOnce(state_keys::volume, v, msg, {{"used", s.volume}, {"range", {ServiceState::minVolume, ServiceState::maxVolume}}});
}

}  // namespace

bool ServiceState::isMissing(int error) { return error == ENOENT || error == ENOTDIR; }

bool ServiceState::isPassing(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

std::string ServiceState::refusalCause(int error) {
  switch (error) {
    case EINVAL: return "not a regular file";
    case EFBIG: return "larger than " + std::to_string(maxFileBytes >> 20) + " MiB";
    default: return std::strerror(error);
  }
}

const std::string& ServiceState::path() {
  static const std::string p = platform::homeDir() + "/.claude/tts/state.json";
  return p;
}

ServiceState ServiceState::read() { return readFrom(path()); }

Result<std::string> ServiceState::readFileAt(const std::string& filePath, bool sayRefusal) {
  // The reader the pronunciation profile uses: other programs' files are
  // read the same way everywhere.
  auto bytes = files::readRegular(filePath, maxFileBytes);
  if (bytes) {
    noteRead(filePath);
  } else if (sayRefusal && !isMissing(bytes.code()) && !isPassing(bytes.code())) {
    noteRefused(filePath, refusalCause(bytes.code()), std::nullopt);
  }
  return bytes;
}

ServiceState ServiceState::readFrom(const std::string& filePath) {
  auto bytes = readFileAt(filePath);
  if (!bytes) return ServiceState();
  auto obj = json::parseObject(*bytes);
  if (!obj) return ServiceState();
  return from(*obj);
}

ServiceState ServiceState::from(const Json& obj) {
  ServiceState s;
  if (!obj.is_object()) return s;
  for (const auto& field : serviceStateFields) {
    auto it = obj.find(field.key);
    if (it != obj.end()) take(s, field, *it, Rule::Forgiving);
  }
  if (auto it = obj.find(state_keys::speed); it != obj.end()) holdSpeed(s, *it);
  if (auto it = obj.find(state_keys::volume); it != obj.end()) holdVolume(s, *it);
  return s;
}

namespace {

struct Filler {
  std::mutex mutex;
  ServiceState::ResetFiller filler;
  std::uint64_t token = 0;
};

Filler& resetFiller() {
  static Filler* filler = new Filler();  // used until exit
  return *filler;
}

}  // namespace

std::uint64_t ServiceState::setResetFiller(ResetFiller filler) {
  auto& f = resetFiller();
  std::lock_guard lock(f.mutex);
  f.filler = std::move(filler);
  return ++f.token;
}

void ServiceState::clearResetFiller(std::uint64_t token) {
  auto& f = resetFiller();
  std::lock_guard lock(f.mutex);
  if (f.token == token) f.filler = nullptr;
}

bool ServiceState::updateAt(const std::string& filePath, const Mutation& mutation) {
  return updateAt(filePath, mutation, StateLock::defaultTimeout);
}

bool ServiceState::updateAt(const std::string& filePath, const Mutation& mutation, double timeout) {
  return updateAt(filePath, mutation, timeout, nullptr);
}

bool ServiceState::updateAt(const std::string& filePath, const Mutation& mutation, double timeout, bool* lockBusy,
                            std::string* cause) {
  if (lockBusy) *lockBusy = false;
  if (cause) cause->clear();
  try {
    return StateLock::withLock(filePath, timeout, [&]() -> bool {
      Json obj = Json::object();
      auto r = readFileAt(filePath);
      // Not merely missing: starting from an empty object would wipe every
      // key another program keeps here. readFileAt() has said why.
      if (!r && !isMissing(r.code())) return false;
      if (r) {
        json::Fault fault = json::Fault::notJson;
        if (auto parsed = json::parseObject(*r, &fault)) {
          obj = std::move(*parsed);
        } else if (fault == json::Fault::tooDeep) {
          // Well-formed, perhaps, but too deep to be read safely: the file
          // stays exactly as its writer left it and nothing is written.
          noteRefused(filePath, json::describe(json::Fault::tooDeep), r->size());
          return false;
        } else {
          // Not a JSON object (malformed, truncated, an array): keep what is
          // there before replacing it, so that nothing is lost silently.
          const std::string copy = filePath + ".corrupt";
          // The copies set aside before are kept too, the oldest dropped.
          files::shiftNumbered(copy, kKeptCorruptCopies - 1);
          if (auto kept = replaceFile(copy, *r); !kept) {
            updateLog()->warn("state file is not a JSON object and could not be kept; skipping write",
                              {{"input", {{"path", filePath}, {"copy", copy}, {"error", kept.message()}}}});
            return false;
          }
          updateLog()->warn("state file is not a JSON object; kept a copy and starting afresh",
                            {{"input", {{"path", filePath}, {"copy", copy}, {"bytes", r->size()}}}});
          if (filePath == path()) {
            ResetFiller filler;
            {
              std::lock_guard lock(resetFiller().mutex);
              filler = resetFiller().filler;
            }
            try {
              if (filler) filler(obj);
            } catch (const std::exception& e) {
              updateLog()->error("state reset filler threw", ErrorInfo(e), {{"input", {{"path", filePath}}}});
            }
          }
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
        if (cause)
          *cause = written.message();
        else
          updateLog()->warn("state write failed", {{"input", {{"path", filePath}, {"error", written.message()}}}});
        return false;
      }
      return true;
    });
  } catch (const StateLockError& e) {
    if (lockBusy) {
      *lockBusy = true;
      if (cause && e.createError()) *cause = "cannot create " + e.lockPath() + ": " + std::strerror(e.createError());
      return false;
    }
    updateLog()->warn("state-lock timeout; skipping write",
                      {{"input", {{"path", filePath}, {"timeoutMs", std::llround(timeout * 1000.0)}}},
                       {"cause", Log::serializeError(ErrorInfo(e))}});
    return false;
  }
}

Json ServiceState::toJson() const {
  Json obj = Json::object();
  for (const auto& field : serviceStateFields) {
    std::visit([&](auto member) { obj[field.key] = this->*member; }, field.member);
  }
  return obj;
}

std::optional<ServiceState> ServiceState::decode(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  ServiceState s;
  for (const auto& field : serviceStateFields) {
    auto it = obj.find(field.key);
    if (it == obj.end() || !take(s, field, *it, Rule::Strict)) return std::nullopt;
  }
  return s;
}

}  // namespace murla
