/*
 * Forwards each SecretStore call to a table of functions that comes from a separately loaded
 * module, so nothing here touches libsecret itself. Each call first asks loaded() for the table.
 * When there is none, the reason is returned in the form that call uses for errors, so callers
 * handle a missing module like an unreachable store; schemaName, which has no error form, falls
 * back to a fixed name.
 */
#include "platform/secret_store.h"

#include "platform/module_loader.h"
#include "platform/secret_service_calls.h"

namespace murla::platform {

namespace {

// Either `calls` is set, or it is null and `why` says what went wrong.
struct Loaded {
  const SecretServiceCalls* calls = nullptr;
  std::string why;  // when nothing was loaded
};

// Loaded once, on the first call that needs it.
Loaded loaded() {
  Loaded out;
  // Nothing is cached in this file: every use asks moduleCalls again, which also fills in the
  // reason when it returns null.
  out.calls = moduleCalls<SecretServiceCalls>(kSecretServiceModule, kSecretServiceEntry, &out.why);
  return out;
}

// Meant for when loaded() gave no table. It keeps the "no secret store" opening that
// unavailableReason promises its callers.
std::string missing() { return "no secret store: " + loaded().why; }

}  // namespace

std::optional<std::string> SecretStore::unavailableReason(Millis timeout) {
  if (!loaded().calls) return missing();
  return loaded().calls->unavailableReason(timeout);
}

SecretStore::Lookup SecretStore::lookup(const std::string& service, const std::string& account, Millis timeout) {
  if (!loaded().calls) return Lookup{std::nullopt, missing()};
  return loaded().calls->lookup(service, account, timeout);
}

std::string SecretStore::store(const std::string& label, const std::string& service, const std::string& account,
                               const std::string& value, Millis timeout) {
  if (!loaded().calls) return missing();
  return loaded().calls->store(label, service, account, value, timeout);
}

std::string SecretStore::clear(const std::string& service, const std::string& account, Millis timeout) {
  if (!loaded().calls) return missing();
  return loaded().calls->clear(service, account, timeout);
}

}  // namespace murla::platform

namespace murla::platform {

// The literal has to stay the same as the name set in the module's schema(), or the answer would
// depend on whether the module loaded.
const char* SecretStore::schemaName() {
  // The schema's name is the module's; without it, the name it would have.
  return loaded().calls ? loaded().calls->schemaName() : "dev.murla.Password";
}

SecretStore::Shapes SecretStore::describe(const std::string& service, const std::string& account, Millis timeout) {
  if (!loaded().calls) {
    Shapes out;
    out.error = missing();
    return out;
  }
  return loaded().calls->describe(service, account, timeout);
}

std::string SecretStore::addForeignItem(const std::string& schemaName, const std::string& label,
                                        const std::string& service, const std::string& account,
                                        const std::string& value, Millis timeout) {
  if (!loaded().calls) return missing();
  return loaded().calls->addForeignItem(schemaName, label, service, account, value, timeout);
}

}  // namespace murla::platform
