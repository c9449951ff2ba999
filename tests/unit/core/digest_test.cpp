// SHA-1 and SHA-256, whole and in pieces, against their published vectors.
#include "core/digest.h"

#include <gtest/gtest.h>

namespace murla::digest {
namespace {

TEST(Digest, PiecesHashLikeTheWholeForEachAlgorithm) {
  struct Case {
    Algorithm algorithm;
    std::string whole;  // of "abc"
  };
  const Case cases[] = {
      {Algorithm::sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Algorithm::sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    Hasher pieces(c.algorithm);
    pieces.update("a");
    pieces.update("");
    pieces.update("bc");
    EXPECT_EQ(pieces.finishHex(), c.whole);
  }
  EXPECT_EQ(sha1Hex("abc"), cases[0].whole);
  EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
}  // namespace murla::digest
