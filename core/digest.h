#pragma once
// Message digests (Qt's hashing), as lower-case hexadecimal text.

#include "core/files.h"

#include <memory>
#include <string>
#include <string_view>

class QCryptographicHash;

namespace murla::digest {

std::string sha256Hex(std::string_view bytes);
std::string md5Hex(std::string_view bytes);
std::string toHex(std::string_view bytes);

// Incremental SHA-256 for data that arrives in pieces (downloads, files).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string finishHex();

 private:
  std::unique_ptr<QCryptographicHash> hash_;
};

// Lower-case hex SHA-256 of a file's bytes, read in blocks.
Result<std::string> sha256FileHex(const std::string& path);

}  // namespace murla::digest
