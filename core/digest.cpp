#include "core/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>

namespace murla::digest {

namespace {
std::string digestHex(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr);
  return toHex(std::string_view(reinterpret_cast<const char*>(out), len));
}
}  // namespace

std::string toHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) { return digestHex(EVP_sha256(), bytes); }
std::string sha1Hex(std::string_view bytes) { return digestHex(EVP_sha1(), bytes); }
std::string md5Hex(std::string_view bytes) { return digestHex(EVP_md5(), bytes); }

Hasher::Hasher(Algorithm algorithm) : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), algorithm == Algorithm::sha1 ? EVP_sha1() : EVP_sha256(),
                    nullptr);
}

Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Hasher::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Hasher::finishHex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len);
  return toHex(std::string_view(reinterpret_cast<const char*>(out), len));
}

Result<std::string> sha256FileHex(const std::string& path) {
  auto fd = files::open(path, O_RDONLY);
  if (!fd) return fd.status();
  Sha256 sha;
  constexpr std::size_t kBlock = 1 << 16;
  for (std::uint64_t offset = 0;;) {
    auto block = files::readRange(fd->get(), offset, kBlock, path);
    if (!block) return block.status();
    if (block->empty()) break;
    sha.update(*block);
    offset += block->size();
  }
  return sha.finishHex();
}

}  // namespace murla::digest
