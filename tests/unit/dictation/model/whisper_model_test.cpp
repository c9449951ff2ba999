// The dictation model's facts as each user reads them: the pinned file and
// digest, its size in the windows' words, and the addresses it may come
// from and end at.
#include "dictation/model/whisper_model.h"

#include <gtest/gtest.h>

namespace murla::dictation {
namespace {

TEST(WhisperModel, ThePinnedChecksAreTheRealModels) {
  const download::Checks c = WhisperModel::checks();
  EXPECT_EQ(c.algorithm, digest::Algorithm::sha1);
  EXPECT_EQ(c.digestHex, "db8a495a91d927739e50b3fc1cc4c6b8f6c2d022");
  EXPECT_TRUE(c.requireOk);
  // About 466 MiB.
  EXPECT_LE(c.minBytes, std::int64_t{466} << 20);
  EXPECT_GE(c.maxBytes, std::int64_t{466} << 20);
  EXPECT_EQ(WhisperModel::downloadURL(), "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small.en.bin");
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://huggingface.co/x", true},         {"https://cdn-lfs.hf.co/repos/a/b?c=d", true},
      {"http://huggingface.co/x", false},         {"http://127.0.0.1:8080/x", true},
      {"http://[::1]:8080/x", true},              {"http://localhost/x", false},
      {"ftp://huggingface.co/x", false},          {"file:///etc/passwd", false},
      {"https://", false},                        {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WhisperModel::isAllowedAddress(c.url), c.allowed) << c.url;
  EXPECT_TRUE(c.acceptFinalUrl("https://cdn-lfs.hf.co/x"));
  EXPECT_FALSE(c.acceptFinalUrl("http://cdn-lfs.hf.co/x"));

  // Where a download may end, by where it began.
  const struct {
    const char* start;
    const char* final;
    bool accepted;
  } ends[] = {
      {"https://huggingface.co/x", "https://cdn-lfs.hf.co/y", true},
      {"https://huggingface.co/x", "http://127.0.0.1:8080/y", false},  // down to plain http
      {"https://huggingface.co/x", "http://cdn-lfs.hf.co/y", false},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/y", true},
      {"http://127.0.0.1:8080/x", "https://cdn-lfs.hf.co/y", true},
      {"http://127.0.0.1:8080/x", "http://example.org/y", false},
  };
  for (const auto& e : ends)
    EXPECT_EQ(WhisperModel::acceptsFinal(e.start, e.final), e.accepted) << e.start << " -> " << e.final;
}

TEST(WhisperModel, ItsSizeReadsTheSameEverywhere) {
  EXPECT_EQ(WhisperModel::kName, "small.en");
  EXPECT_EQ(WhisperModel::kFileName, "ggml-small.en.bin");
  EXPECT_EQ(WhisperModel::sizeWords(), "about 466 MiB");
  EXPECT_EQ(WhisperModel::shortSize(), "~466 MB");
  EXPECT_LE(WhisperModel::kMinBytes, WhisperModel::kSizeMiB << 20);
  EXPECT_GE(WhisperModel::kMaxBytes, (WhisperModel::kSizeMiB + 1) << 20);
}

}  // namespace
}  // namespace murla::dictation
