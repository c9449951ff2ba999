#pragma once
// The files through which the narrator and the iPhone bridge daemon (an
// outside program started through the companion tool) meet, in
// ~/.claude/tts. Each file has one writer:
//   - active-pair-code.json: ours. The one-time code the user types on the
//     phone, {"code":"NNNNNN","expiresAt":<ms since 1970>}, compact with
//     sorted keys, created 0600 and renamed into place whole.
//   - bridge-tokens.json: the daemon's list of paired devices; only read.
//   - daemon.pid: the daemon's process id; only read, never removed.
// The daemon's files are read strictly: a file caught while the daemon is
// writing it (empty, cut short, not yet a JSON object) reads as
// "unreadable", to be read again later, never as "no devices" or "no
// daemon". No state is kept between calls; every call reads afresh.

#include "core/status.h"
#include "ports/paired_devices.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murla::integrations {

class BridgePairing {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr double codeTTLSeconds = 300;

  struct ActiveCode {
    std::string code;  // six decimal digits, leading zeros kept
    Clock::time_point expiresAt;
    bool operator==(const ActiveCode&) const = default;
  };

  struct Token {
    std::string label;
    double createdAtMs = 0;  // milliseconds since 1970
    std::optional<double> lastSeenAtMs;
    // Enough of the secret token to tell devices apart (8 characters, or
    // fewer when the token is shorter); keeping the whole token here would
    // leave a usable secret in memory and on screen.
    std::string fingerprint;
    const std::string& id() const { return fingerprint; }
    bool operator==(const Token&) const = default;
  };

  struct TokensRead {
    enum class State {
      listed,      // the file was read whole; `tokens` may be empty
      missing,     // no file: no device has been paired
      unreadable,  // there, but not (yet) a complete list: read again later
    };
    State state = State::missing;
    std::vector<Token> tokens;
    std::string problem;  // unreadable: why
  };

  enum class Daemon {
    alive,       // daemon.pid names a process that exists
    notRunning,  // no pid file, or it names no live process
    unreadable,  // a pid file with nothing in it yet: read again later
  };

  // The pairing folder of the account that runs us: $HOME/.claude/tts,
  // fixed at first use.
  static const BridgePairing& shared();
  explicit BridgePairing(std::string ttsDir);

  const std::string& ttsDir() const { return ttsDir_; }
  std::string activeCodePath() const { return ttsDir_ + "/active-pair-code.json"; }
  std::string tokensPath() const { return ttsDir_ + "/bridge-tokens.json"; }
  std::string pidPath() const { return ttsDir_ + "/daemon.pid"; }

  // Makes a code from one call of `random` (0 to 999,999; the default draws
  // from the operating system's secure generator), valid until `now` plus
  // codeTTLSeconds, and writes it: the folder is created 0700 where
  // missing, the file is created 0600 under a temporary name and renamed
  // over the old one. A failure leaves the old file as it was.
  Result<ActiveCode> mintCode(Clock::time_point now = Clock::now(),
                              const std::function<int()>& random = secureRandomCode) const;
  static int secureRandomCode();
  // The file's exact bytes for a code.
  static std::string codeFileText(const ActiveCode& code);

  TokensRead readTokens() const;
  // The listed devices; an empty list for anything else.
  std::vector<Token> allTokens() const;
  Daemon readDaemon() const;
  bool daemonAlive() const { return readDaemon() == Daemon::alive; }

  // The daemon's files are small; anything larger is not one of them.
  static constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;
  // A process id with blanks around it.
  static constexpr std::size_t kMaxPidFileBytes = 64;

 private:
  std::string ttsDir_;
};

// The paired phones as the settings' Devices pane lists them: the daemon's
// list read afresh each time; a list caught half-written is no answer, so
// the pane keeps the rows it shows.
class PairedDeviceFile : public ports::PairedDevices {
 public:
  explicit PairedDeviceFile(const BridgePairing& pairing = BridgePairing::shared()) : pairing_(pairing) {}
  std::optional<std::vector<ports::PairedDevice>> list() override;

 private:
  const BridgePairing& pairing_;
};

}  // namespace murla::integrations
