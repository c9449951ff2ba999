/*
 * Pins the one-shot hashes to fixed hex digests, then holds hashing in pieces and hashing from a
 * file to the same results. The file test takes the one-shot SHA-256 as its reference, so it
 * relies on the fixed vectors being right.
 */
#include "core/digest.h"
#include "core/ids.h"
#include "platform/paths.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace murla {
namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(digest::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest::md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  digest::Sha256 sha;
  sha.update("a");
  sha.update("bc");
  EXPECT_EQ(sha.finishHex(), digest::sha256Hex("abc"));
}

TEST(Digest, PiecesHashLikeTheWholeForEachAlgorithm) {
  struct Case {
    digest::Algorithm algorithm;
    std::string whole;  // of "abc"
  };
  const Case cases[] = {
      {digest::Algorithm::sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {digest::Algorithm::sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    digest::Hasher pieces(c.algorithm);
    pieces.update("a");
    // An empty piece must leave the state unchanged: "a", "" and "bc" still hash as "abc".
    pieces.update("");
    pieces.update("bc");
    EXPECT_EQ(pieces.finishHex(), c.whole);
  }
  // Index 0 is the SHA-1 row, so reordering the table breaks this check.
  EXPECT_EQ(digest::sha1Hex("abc"), cases[0].whole);
  EXPECT_EQ(digest::sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(FilesDigest, Sha256OfAFileReadInBlocks) {
  const std::string dir = test_support::scratchDir("digest-test-");
  // 200000 is 64 * 3125, so any power-of-two block size above 64 ends on a partial block.
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31) >> 3);
  test_support::writeFile(dir + "/blob", bytes);
  auto hex = digest::sha256FileHex(dir + "/blob");
  // Stops here on a failed read, before hex is dereferenced.
  ASSERT_TRUE(hex) << hex.message();
  EXPECT_EQ(*hex, digest::sha256Hex(bytes));
  EXPECT_EQ(digest::sha256FileHex(dir + "/missing").code(), ENOENT);
}

}  // namespace
}  // namespace murla
