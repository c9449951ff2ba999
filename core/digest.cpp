/*
 * Computes digests through QCryptographicHash and returns them as hexadecimal text. The one-shot
 * functions go through digestHex(), while Hasher takes data in pieces through update() and
 * sha256FileHex() feeds it a file block by block. Both routes end in toHex().
 */
#include "core/digest.h"

#include <QByteArrayView>
#include <QCryptographicHash>

#include <fcntl.h>

namespace murla::digest {

namespace {
// Wraps the bytes without copying them, so they must outlive the view.
QByteArrayView view(std::string_view bytes) { return QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())); }

std::string digestHex(QCryptographicHash::Algorithm algorithm, std::string_view bytes) {
  const QByteArray out = QCryptographicHash::hash(view(bytes), algorithm);
  return toHex(std::string_view(out.constData(), static_cast<std::size_t>(out.size())));
}
}  // namespace

std::string toHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would index outside the digits. 0xAF gives 10 and
  // 15, hence "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) { return digestHex(QCryptographicHash::Sha256, bytes); }
std::string sha1Hex(std::string_view bytes) { return digestHex(QCryptographicHash::Sha1, bytes); }
std::string md5Hex(std::string_view bytes) { return digestHex(QCryptographicHash::Md5, bytes); }

Hasher::Hasher(Algorithm algorithm)
    : hash_(std::make_unique<QCryptographicHash>(algorithm == Algorithm::sha1 ? QCryptographicHash::Sha1
                                                                              : QCryptographicHash::Sha256)) {}

// Defined here because the header only declares QCryptographicHash, and unique_ptr needs the full
// type to delete it.
Hasher::~Hasher() = default;

void Hasher::update(std::string_view bytes) { hash_->addData(view(bytes)); }

std::string Hasher::finishHex() {
  const QByteArray out = hash_->result();
  return toHex(std::string_view(out.constData(), static_cast<std::size_t>(out.size())));
}

Result<std::string> sha256FileHex(const std::string& path) {
  auto fd = files::open(path, O_RDONLY);
  if (!fd) return fd.status();
  Sha256 sha;
  constexpr std::size_t kBlock = 1 << 16;
  for (std::uint64_t offset = 0;;) {
    auto block = files::readRange(fd->get(), offset, kBlock, path);
    if (!block) return block.status();
    // Only an empty block marks the end: 70000 bytes arrive as 65536, then 4464, then none. A read
    // error returns its status, never a digest of part of the file.
    if (block->empty()) break;
    sha.update(*block);
    offset += block->size();
  }
  return sha.finishHex();
}

}  // namespace murla::digest
