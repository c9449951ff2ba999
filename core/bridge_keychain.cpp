/*
 * Moves a secret between callers and platform::SecretStore and checks its text both ways, with
 * read, write and remove applying the fixed service and account to the general versions.
 */
#include "core/bridge_keychain.h"

#include "core/text.h"
#include "platform/secret_store.h"

#include <cerrno>

namespace murla {

std::optional<std::string> BridgeKeychain::read() { return readFrom(service, account); }

std::optional<std::string> BridgeKeychain::readFrom(const std::string& svc, const std::string& acct) {
  platform::SecretStore::Lookup found = platform::SecretStore::lookup(svc, acct);
  if (!found.value || !text::isValidUtf8(*found.value)) return std::nullopt;
  // The value is a member of a local, which a plain return would copy; the move avoids a second
  // copy of the secret.
  return std::move(found.value);
}

Status BridgeKeychain::write(const std::string& value) { return writeTo(service, account, value); }

Status BridgeKeychain::writeTo(const std::string& svc, const std::string& acct, const std::string& value) {
  // The store takes the secret as a C string: a NUL would cut it short.
  if (value.find('\0') != std::string::npos) return Status::failure(EINVAL, "the key holds a NUL character");
  const std::string failure = platform::SecretStore::store(svc + " " + acct, svc, acct, value);
  // The store reports success as an empty text; any other text becomes the message of an EIO
  // failure.
  if (failure.empty()) return {};
  return Status::failure(EIO, failure);
}

void BridgeKeychain::remove() { removeFrom(service, account); }

void BridgeKeychain::removeFrom(const std::string& svc, const std::string& acct) {
  platform::SecretStore::clear(svc, acct);
}

}  // namespace murla
