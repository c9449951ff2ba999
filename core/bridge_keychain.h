#pragma once
// The user's Gemini key in the desktop's secret store: one generic-password
// item, never a file. The only code that touches that item. With no Secret
// Service running, reads give nothing and writes fail with a sentence that
// begins "no secret store"; there is no fallback.
//
// Calls are synchronous and bounded (a few seconds for reads, longer for
// writes, which may wait on the desktop's unlock prompt): keep them off the
// main queue's start-up and tick paths.

#include "core/files.h"

#include <optional>
#include <string>

namespace murla {

struct BridgeKeychain {
  static constexpr const char* service = "dev.murla.gemini";
  static constexpr const char* account = "GOOGLE_API_KEY";
  // Where items are kept: the store's default collection, local to this
  // machine and unlocked with the user's login.
  static constexpr const char* accessible = "default";

  // The stored key; nothing when there is none, the keyring is locked, the
  // store is absent, or the bytes are not UTF-8.
  static std::optional<std::string> read();
  static std::optional<std::string> readFrom(const std::string& service, const std::string& account);

  // Stores `value` (its UTF-8 bytes as they are), replacing the secret of an
  // existing item. The error's message is what the user reads.
  static Status write(const std::string& value);
  static Status writeTo(const std::string& service, const std::string& account, const std::string& value);

  // Deletes the item; a missing item or store is not reported.
  static void remove();
  static void removeFrom(const std::string& service, const std::string& account);
};

}  // namespace murla
