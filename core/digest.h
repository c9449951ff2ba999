#pragma once
// Message digests (Qt's hashing), as lower-case hexadecimal text.

#include "core/files.h"

#include <memory>
#include <string>
#include <string_view>

class QCryptographicHash;

namespace murla::digest {

std::string sha256Hex(std::string_view bytes);
std::string sha1Hex(std::string_view bytes);
std::string md5Hex(std::string_view bytes);
std::string toHex(std::string_view bytes);

enum class Algorithm { sha1, sha256 };

// An incremental digest for data that arrives in pieces (downloads, files).
class Hasher {
 public:
  explicit Hasher(Algorithm algorithm);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::string_view bytes);
  std::string finishHex();

 private:
  std::unique_ptr<QCryptographicHash> hash_;
};

class Sha256 : public Hasher {
 public:
  Sha256() : Hasher(Algorithm::sha256) {}
};

// Lower-case hex SHA-256 of a file's bytes, read in blocks.
Result<std::string> sha256FileHex(const std::string& path);

}  // namespace murla::digest
