/*
 * Derives the model's address, its size labels and the rules for a fetched copy from the header's
 * constants. The address rule travels inside those checks as a function pointer, and acceptsFinal
 * applies it again before it compares the schemes of both ends.
 */
#include "dictation/model/whisper_model.h"

#include <QUrl>

namespace murla::dictation {

std::string WhisperModel::downloadURL() { return std::string(kDownloadFolder) + std::string(kFileName); }

std::string WhisperModel::sizeWords() { return "about " + std::to_string(kSizeMiB) + " MiB"; }

std::string WhisperModel::shortSize() { return "~" + std::to_string(kSizeMiB) + " MB"; }

download::Checks WhisperModel::checks() {
  download::Checks c;
  c.algorithm = digest::Algorithm::sha1;
  c.digestHex = std::string(kSha1);
  c.minBytes = kMinBytes;
  c.maxBytes = kMaxBytes;
  c.requireOk = true;
  c.acceptFinalUrl = &isAllowedAddress;
  return c;
}

bool WhisperModel::isAllowedAddress(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.host().isEmpty()) return false;
  if (parsed.scheme() == "https") return true;
  const QString host = parsed.host();
  // QUrl reports an IPv6 host without its brackets, hence the bare "::1"; the name localhost
  // matches neither and is refused.
  return parsed.scheme() == "http" && (host == "127.0.0.1" || host == "::1");
}

bool WhisperModel::acceptsFinal(const std::string& start, const std::string& final) {
  auto https = [](const std::string& url) { return QUrl(QString::fromStdString(url)).scheme() == "https"; };
  return isAllowedAddress(final) && (!https(start) || https(final));
}

}  // namespace murla::dictation
