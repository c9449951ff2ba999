#pragma once
// What the Secret Service module (platform/secret_service_module.cpp) hands
// the program: SecretStore's calls, by a C entry point that the loader in
// platform/secret_store.cpp finds with dlsym.

#include "platform/secret_store.h"

namespace murla::platform {

struct SecretServiceCalls {
  // Raised whenever a member changes, so that a module from another build is
  // refused rather than called wrongly.
  static constexpr int kVersion = 2;
  int version;
  std::optional<std::string> (*unavailableReason)(Millis timeout);
  SecretStore::Lookup (*lookup)(const std::string& service, const std::string& account, Millis timeout);
  std::string (*store)(const std::string& label, const std::string& service, const std::string& account,
                       const std::string& value, Millis timeout);
  std::string (*clear)(const std::string& service, const std::string& account, Millis timeout);
  const char* (*schemaName)();
  SecretStore::Shapes (*describe)(const std::string& service, const std::string& account, Millis timeout);
  std::string (*addForeignItem)(const std::string& schemaName, const std::string& label, const std::string& service,
                                const std::string& account, const std::string& value, Millis timeout);
};

// The module's entry point.
inline constexpr const char* kSecretServiceEntry = "murla_secret_service_calls";
// Its file name (platform/module_loader.h says where it is found).
inline constexpr const char* kSecretServiceModule = "libmurla-secret-service.so";

}  // namespace murla::platform
