/*
 * Makes identifiers out of kernel random bytes and the wall clock. secureRandom64() feeds both
 * uuid(), which takes two draws, and requestIdForMillis(), which takes one draw for each random
 * character. newRequestId() calls the latter with the current time.
 */
#include "core/ids.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <sys/random.h>

namespace murla::ids {

std::uint64_t secureRandom64() {
  std::uint64_t value = 0;
  auto* p = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on after the
  // bytes already filled.
  while (got < sizeof value) {
    ssize_t n = ::getrandom(p + got, sizeof value - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No kernel source: never fail an id over it. One device for all
      // threads (a thread_local one would cost every thread its 5 KB).
      static std::mutex deviceMutex;
      static std::random_device device;
      std::lock_guard lock(deviceMutex);
      return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }
  }
  return value;
}

std::string uuid() {
  std::uint64_t hi = secureRandom64();
  std::uint64_t lo = secureRandom64();
  hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX",
                static_cast<unsigned>(hi >> 32), static_cast<unsigned>((hi >> 16) & 0xFFFF),
                static_cast<unsigned>(hi & 0xFFFF), static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  return text;
}

std::string requestIdForMillis(std::uint64_t ms) {
  static constexpr char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string id(26, '0');
  // The most significant five bits come first, so ids of different milliseconds sort by time as
  // text. For ms = 33 the last two digits are 33 >> 5 = 1 and 33 & 31 = 1, giving "0000000011".
  for (int k = 0; k < 10; ++k) id[static_cast<std::size_t>(k)] = alphabet[(ms >> (5 * (9 - k))) & 31];
  // The top five bits of a draw are 0 to 31, exactly the alphabet's range.
  for (int k = 10; k < 26; ++k) id[static_cast<std::size_t>(k)] = alphabet[secureRandom64() >> 59];
  return id;
}

std::string newRequestId() {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  // Adding 500 before the integer division rounds: 1499 µs gives 1, 1500 µs gives 2.
  auto ms = static_cast<std::uint64_t>((micros + 500) / 1000);  // nearest millisecond
  return requestIdForMillis(ms);
}

}  // namespace murla::ids
