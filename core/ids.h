#pragma once
// Identifiers: random UUIDs and 64-bit values from the system's secure source.

#include <cstdint>
#include <string>

namespace murla::ids {

// A fresh 64-bit value from getrandom(2).
std::uint64_t secureRandom64();

// A version-4 UUID in upper-case text, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string uuid();

// Crockford base-32 request id: 10 time characters, 16 random characters.
std::string newRequestId();
std::string requestIdForMillis(std::uint64_t unixMillis);

}  // namespace murla::ids
