#pragma once
// The dictation model, once for everyone who names it: whisper.cpp's small
// English model, its file name, its size as the windows say it, its
// published SHA-1 and where it is fetched from. The recogniser looks for the
// file, the download fetches and checks it, the setup list and the windows
// say how big it is.

#include "core/verified_download.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace murla::dictation {

struct WhisperModel {
  static constexpr std::string_view kName = "small.en";
  static constexpr std::string_view kFileName = "ggml-small.en.bin";
  // Its published size, rounded to whole MiB.
  static constexpr std::int64_t kSizeMiB = 466;
  static constexpr std::string_view kSha1 = "db8a495a91d927739e50b3fc1cc4c6b8f6c2d022";
  static constexpr std::int64_t kMinBytes = std::int64_t{450} << 20;
  static constexpr std::int64_t kMaxBytes = std::int64_t{480} << 20;
  static constexpr std::string_view kDownloadFolder = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";

  // kDownloadFolder then kFileName.
  static std::string downloadURL();
  // "about 466 MiB", as the setup list and the welcome window say it.
  static std::string sizeWords();
  // "~466 MB", as the download's window and the microphone test say it.
  static std::string shortSize();

  // What the real model must be.
  static download::Checks checks();
  // https anywhere; plain http only to this machine (tests serve from there).
  static bool isAllowedAddress(const std::string& url);
  // Whether a download asked of `start` may end at `final`: an allowed
  // address, and https all the way when it began on https (no redirect down
  // to plain http, not even on this machine).
  static bool acceptsFinal(const std::string& start, const std::string& final);
};

}  // namespace murla::dictation
