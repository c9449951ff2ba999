#include "integrations/model/bridge_pairing.h"

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/dispatch.h"
#include "platform/paths.h"

#include <sys/random.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>

namespace murla::integrations {

namespace {

std::int64_t millisSince1970(BridgePairing::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A decimal process id with one optional sign, as a signed 32-bit value.
std::optional<long> parsePid(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return std::nullopt;
  return static_cast<long>(value);
}

BridgePairing::TokensRead unreadable(std::string why) {
  BridgePairing::TokensRead read;
  read.state = BridgePairing::TokensRead::State::unreadable;
  read.problem = std::move(why);
  return read;
}

// A refusal that no later write of the daemon mends (what stands at the
// path, its size, its depth), said in the log once for as long as it lasts:
// the list is read again every second while a pairing sheet is open.
BridgePairing::TokensRead refused(std::string why) {
  static std::mutex mutex;
  static std::string said;
  bool say = false;
  {
    std::lock_guard lock(mutex);
    say = said != why;
    said = why;
  }
  if (say)
    Log::shared()->child({{"class", "BridgePairing"}, {"method", "readTokens"}})
        ->warn("device list refused", {{"cause", why}});
  return unreadable(std::move(why));
}

}  // namespace

const BridgePairing& BridgePairing::shared() {
  static const BridgePairing pairing(platform::claudeTtsDir());
  return pairing;
}

BridgePairing::BridgePairing(std::string ttsDir) : ttsDir_(std::move(ttsDir)) {}

int BridgePairing::secureRandomCode() {
  // Uniform over 0…999,999: values of the last, partial run of a million
  // are drawn again.
  constexpr std::uint32_t kRange = 1000000;
  constexpr std::uint32_t kLimit = UINT32_MAX - UINT32_MAX % kRange;
  while (true) {
    std::uint32_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) continue;
    if (value < kLimit) return static_cast<int>(value % kRange);
  }
}

std::string BridgePairing::codeFileText(const ActiveCode& code) {
  Json object = Json::object();
  object["code"] = code.code;
  object["expiresAt"] = millisSince1970(code.expiresAt);
  return json::compact(object).value_or("");
}

Result<BridgePairing::ActiveCode> BridgePairing::mintCode(Clock::time_point now,
                                                          const std::function<int()>& random) const {
  if (ttsDir_.empty()) return Status::failure(EINVAL, "no pairing folder");
  if (Status made = files::makeFolders(ttsDir_); !made) return made;
  const int drawn = random();
  if (drawn < 0 || drawn > 999999) return Status::failure(ERANGE, "pairing code out of range: " + std::to_string(drawn));
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06d", drawn);
  ActiveCode code{digits, now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(codeTTLSeconds))};
  const std::string bytes = codeFileText(code);
  if (bytes.empty()) return Status::failure(EINVAL, "the pairing code could not be written as JSON");
  // Created 0600 under its temporary name: the code is never readable by
  // others, not even for a moment before a chmod. The rename alone keeps the
  // daemon from reading half a file; no fsync, since the sheet mints on the
  // main queue and a code lost to a power cut has expired by the restart.
  if (Status written = files::writeAtomically(activeCodePath(), bytes, {0600, files::Sync::None}); !written)
    return written;
  return code;
}

BridgePairing::TokensRead BridgePairing::readTokens() const {
  const std::string path = tokensPath();
  // Never more than a device list can hold is read, whatever stands there.
  Result<std::string> bytes = files::readRegular(path, kMaxFileBytes);
  if (!bytes) {
    if (bytes.code() == ENOENT) return {};
    if (bytes.code() == EFBIG) return refused(path + ": larger than a device list can be");
    if (bytes.code() == EINVAL) return refused(bytes.message());  // not a regular file
    return unreadable(bytes.message());
  }
  json::Fault fault = json::Fault::notJson;
  const std::optional<Json> parsed = json::parseObject(*bytes, &fault);
  if (!parsed) {
    if (fault == json::Fault::tooDeep) return refused(path + ": " + json::describe(fault));
    return unreadable(path + ": not a complete JSON object");
  }
  TokensRead read;
  read.state = TokensRead::State::listed;
  const auto list = parsed->find("tokens");
  if (list == parsed->end()) return read;
  if (!list->is_array()) return unreadable(path + ": \"tokens\" is not a list");
  for (const Json& device : *list)
    if (!device.is_object()) return unreadable(path + ": \"tokens\" holds something other than devices");
  for (const Json& device : *list) {
    auto label = json::getString(device, "label");
    auto created = json::getNumber(device, "createdAt");
    auto token = json::getString(device, "token");
    if (!label || !created || !token) continue;
    read.tokens.push_back(
        Token{std::move(*label), *created, json::getNumber(device, "lastSeenAt"), text::graphemePrefix(*token, 8)});
  }
  return read;
}

std::vector<BridgePairing::Token> BridgePairing::allTokens() const {
  TokensRead read = readTokens();
  return read.state == TokensRead::State::listed ? std::move(read.tokens) : std::vector<Token>{};
}

std::optional<std::vector<ports::PairedDevice>> PairedDeviceFile::list() {
  MURLA_ASSERT_MAIN_THREAD();
  const BridgePairing::TokensRead read = pairing_.readTokens();
  if (read.state == BridgePairing::TokensRead::State::unreadable) return std::nullopt;
  std::vector<ports::PairedDevice> devices;
  for (const auto& t : read.tokens) devices.push_back({t.label, t.createdAtMs, t.lastSeenAtMs, t.fingerprint});
  return devices;
}

BridgePairing::Daemon BridgePairing::readDaemon() const {
  Result<std::string> bytes = files::readRegular(pidPath(), kMaxPidFileBytes);
  if (!bytes) return bytes.code() == ENOENT || bytes.code() == EFBIG ? Daemon::notRunning : Daemon::unreadable;
  if (!text::isValidUtf8(*bytes)) return Daemon::notRunning;
  const std::string trimmed = text::trimWhitespaceAndNewlines(*bytes);
  if (trimmed.empty()) return Daemon::unreadable;
  const std::optional<long> pid = parsePid(trimmed);
  if (!pid || *pid <= 0) return Daemon::notRunning;
  if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM) return Daemon::alive;
  return Daemon::notRunning;
}

}  // namespace murla::integrations
