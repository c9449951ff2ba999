/*
 * Forwards each call unchanged to the one UserDefaults object given at construction and keeps no
 * copy of a value, so that object must outlive the store.
 */
#include "ports/defaults_store.h"

#include "core/user_defaults.h"

namespace murla::ports {

std::optional<double> UserDefaultsStore::number(std::string_view key) const { return defaults_.number(key); }
std::optional<std::string> UserDefaultsStore::string(std::string_view key) const { return defaults_.string(key); }
std::optional<bool> UserDefaultsStore::boolean(std::string_view key) const { return defaults_.boolean(key); }
bool UserDefaultsStore::contains(std::string_view key) const { return defaults_.contains(key); }
void UserDefaultsStore::setNumber(std::string_view key, double value) { defaults_.setNumber(key, value); }
void UserDefaultsStore::setString(std::string_view key, std::string_view value) { defaults_.setString(key, value); }
void UserDefaultsStore::setBoolean(std::string_view key, bool value) { defaults_.setBoolean(key, value); }
void UserDefaultsStore::remove(std::string_view key) { defaults_.remove(key); }
// The setters and remove() return nothing, so this Status is where a caller of the store learns
// that a change did not reach the disk.
Status UserDefaultsStore::flush() { return defaults_.flush(); }

}  // namespace murla::ports
