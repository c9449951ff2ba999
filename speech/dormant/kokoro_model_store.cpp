/*
 * Finds, downloads, installs and removes one model package, and judges whether a manifest and an
 * address describe something that can be fetched. Lookups turn a base folder into a package path
 * and try the resources folder before the model folder. An install checks its request, hands the
 * transfer and digest check to download::install with a callback that moves the result into place,
 * turns each failure kind into an InstallError, and writes the manifest last. No state is kept
 * between calls: what counts as installed is whatever the disk shows.
 */
#include "speech/dormant/kokoro_model_store.h"

#include "core/json.h"
#include "core/verified_download.h"
#include "platform/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace murla::speech {

namespace {

// Where a package folder waits while its replacement is moved in.
constexpr const char* kReplacedSuffix = ".replaced";

// Follows symbolic links, so a dangling link counts as absent. A file and a folder both count as
// present, even when empty, and any stat error reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isLowerHexDigest(const std::string& digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Best effort: this overload reports a file system failure through the error code instead of
// throwing, and the code is dropped. A path that does not exist is no error.
void removeQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// Moves the verified temporary file to `target`. A plain file is replaced
// in one rename; a package folder is moved aside first and put back when
// the new file cannot take its place.
Status moveIntoPlace(const std::string& temp, const std::string& target) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link to a folder is not a folder here and the
  // rename replaces the link. A missing target takes the plain branch too.
  const bool folder = ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!folder) {
    if (::rename(temp.c_str(), target.c_str()) != 0) return Status::fromErrno(errno, "rename", temp);
    return {};
  }
  const std::string aside = target + kReplacedSuffix;
  // A folder left here by an interrupted run has to go first, because rename cannot put a folder
  // over one that is not empty.
  removeQuietly(aside);
  if (::rename(target.c_str(), aside.c_str()) != 0) return Status::fromErrno(errno, "rename", target);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved before the old package is renamed back, since that call may overwrite errno and the
    // caller needs the reason the new file could not be moved in.
    const int code = errno;
    ::rename(aside.c_str(), target.c_str());
    return Status::fromErrno(code, "rename", temp);
  }
  removeQuietly(aside);
  return {};
}

}  // namespace

// ---------------------------------------------------------------- manifest

std::optional<std::string> KokoroManifest::modelSha256() const {
  auto it = sha256s.find(packageName);
  if (it == sha256s.end()) return std::nullopt;
  return it->second;
}

const KokoroManifest& KokoroManifest::shipped() {
  // Version 0 and a digest of zeros each fail productionReady on their own, whatever address is
  // paired with them.
  static const KokoroManifest manifest{0, 24000, {{packageName, std::string(64, '0')}}};
  return manifest;
}

const std::optional<std::string>& KokoroManifest::shippedDownloadURL() {
  static const std::optional<std::string> none;
  return none;
}

bool KokoroManifest::isZeroDigest(const std::string& digest) { return digest == std::string(64, '0'); }

bool KokoroManifest::productionReady(const KokoroManifest& manifest, const std::optional<std::string>& downloadURL) {
  if (!downloadURL) return false;
  const std::size_t colon = downloadURL->find(':');
  // The text before the first colon must be exactly "https": "http:" fails, and so does "HTTPS:",
  // since the comparison is case-sensitive.
  if (colon == std::string::npos || downloadURL->compare(0, colon, "https") != 0) return false;
  if (manifest.version < 1) return false;
  const std::optional<std::string> digest = manifest.modelSha256();
  if (!digest || !isLowerHexDigest(*digest)) return false;
  // A digest of 64 zeros has the right shape and passes the check above, so it is turned down
  // here.
  return digest->find_first_not_of('0') != std::string::npos;
}

bool KokoroManifest::isProductionReady() { return productionReady(shipped(), shippedDownloadURL()); }

Json KokoroManifest::toJson() const {
  Json digests = Json::object();
  for (const auto& [name, digest] : sha256s) digests[name] = digest;
  return Json{{"version", version}, {"sample_rate", sampleRate}, {"sha256s", digests}};
}

// Stops at the first problem and ignores keys it does not know. A digest is checked only for being
// a string; its length and characters are left to productionReady.
Result<KokoroManifest> KokoroManifest::fromJson(const Json& value) {
  auto invalid = [](const std::string& why) { return Status::failure(EINVAL, "manifest: " + why); };
  if (!value.is_object()) return invalid("not an object");
  const auto version = json::getInteger(value, "version");
  if (!version) return invalid("\"version\" is missing or not an integer");
  const auto rate = json::getInteger(value, "sample_rate");
  if (!rate) return invalid("\"sample_rate\" is missing or not an integer");
  const Json* digests = json::getObject(value, "sha256s");
  if (!digests) return invalid("\"sha256s\" is missing or not an object");
  KokoroManifest m;
  m.version = *version;
  m.sampleRate = *rate;
  for (const auto& [name, digest] : digests->items()) {
    if (!digest.is_string()) return invalid("the digest of \"" + name + "\" is not a string");
    m.sha256s[name] = digest.get<std::string>();
  }
  return m;
}

// ---------------------------------------------------------------- errors

InstallError::InstallError(Kind kind, std::string payload, std::string got, bool cancelled, std::string description)
    : kind_(kind),
      payload_(std::move(payload)),
      got_(std::move(got)),
      cancelled_(cancelled),
      description_(std::move(description)) {}

InstallError InstallError::download(std::string detail) {
  // Built before the return, which moves `detail` into the payload. Both uses cannot share one
  // argument list, because the order in which arguments are evaluated is not fixed.
  std::string d = "Couldn't download the Kokoro voice model: " + detail;
  return InstallError(Kind::download, std::move(detail), {}, false, std::move(d));
}

InstallError InstallError::shaMismatch(std::string expected, std::string got) {
  return InstallError(Kind::shaMismatch, std::move(expected), std::move(got), false,
                      "Downloaded model failed integrity check. Retry.");
}

InstallError InstallError::write(std::string detail) {
  std::string d = "Couldn't save the Kokoro voice model: " + detail;
  return InstallError(Kind::write, std::move(detail), {}, false, std::move(d));
}

InstallError InstallError::noDownloadURL() {
  return InstallError(Kind::noDownloadURL, {}, {}, false,
                      "Kokoro voice isn't available yet, no download URL is configured.");
}

InstallError InstallError::transfer(std::string detail, bool cancelled) {
  std::string d = detail;
  return InstallError(Kind::transfer, std::move(detail), {}, cancelled, std::move(d));
}

// ---------------------------------------------------------------- lookups

std::optional<std::string> KokoroModelStore::modelFolder(const BaseDir& baseDir) {
  // The two bases differ in depth: a given "/tmp/x" becomes "/tmp/x/Murla/kokoro", while the
  // platform folder gets only "/kokoro" added.
  if (baseDir) return *baseDir + "/Murla/kokoro";
  if (auto support = platform::appSupportDir()) return *support + "/kokoro";
  return std::nullopt;
}

std::optional<std::string> KokoroModelStore::bundledModelPackageURL(const ResourcesDir& resources) {
  if (!resources) return std::nullopt;
  const std::string path = *resources + "/kokoro-coreml/" + KokoroManifest::packageName;
  if (!exists(path)) return std::nullopt;
  return path;
}

std::optional<std::string> KokoroModelStore::installedModelPackageURL(const BaseDir& baseDir) {
  const std::optional<std::string> folder = modelFolder(baseDir);
  if (!folder) return std::nullopt;
  const std::string path = *folder + "/" + KokoroManifest::packageName;
  if (!exists(path)) return std::nullopt;
  return path;
}

std::optional<std::string> KokoroModelStore::resolveModelPackageURL(const BaseDir& baseDir,
                                                                   const ResourcesDir& resources) {
  // A shipped package hides an installed one, so isInstalled can still be true after uninstall.
  if (auto bundled = bundledModelPackageURL(resources)) return bundled;
  return installedModelPackageURL(baseDir);
}

bool KokoroModelStore::isInstalled() { return isInstalled(std::nullopt); }

// Presence alone decides; neither the digest nor the manifest is looked at.
bool KokoroModelStore::isInstalled(const BaseDir& baseDir, const ResourcesDir& resources) {
  return resolveModelPackageURL(baseDir, resources).has_value();
}

// ---------------------------------------------------------------- install

void KokoroModelStore::install(const InstallRequest& request) {
  if (!request.downloadURL) throw InstallError::noDownloadURL();
  const std::optional<std::string> expected = request.manifest.modelSha256();
  if (!expected) throw InstallError::shaMismatch("<missing>", "<missing>");

  const std::optional<std::string> folder = modelFolder(request.baseDir);
  // The relative fallback serves only the error text below, which then still has a path to name;
  // nothing is written there.
  const std::string target = folder.value_or("Murla/kokoro") + "/" + KokoroManifest::packageName;
  if (!folder) throw InstallError::write("could not create " + download::tempPathFor(target) + ": no data folder");

  download::Request r;
  r.url = *request.downloadURL;
  r.target = target;
  r.checks.digestHex = *expected;
  r.session = request.session;
  if (request.progress)
    r.progress = [&](std::int64_t written, std::int64_t expectedBytes) {
      // The divisor is at least 1: 5 of 20 bytes gives 0.25, while an expected size of 0 or less
      // gives the byte count itself, so the callback can see values far above 1.
      request.progress(static_cast<double>(written) / static_cast<double>(std::max<std::int64_t>(expectedBytes, 1)));
    };
  r.stop = request.stop;
  // With a package folder already installed, a bare rename of the downloaded file onto it would
  // fail, so the downloader is given the version that moves the folder aside.
  r.moveIntoPlace = moveIntoPlace;
  if (const auto failed = download::install(r)) {
    using K = download::Failure::Kind;
    // A cancel is a transfer failure with its flag set, so callers tell the two apart by
    // cancelled(). Size and space failures are reported as write errors. Each listed case throws,
    // which keeps the manifest below from being written after any of them.
    switch (failed->kind) {
      case K::refused:
      case K::unreachable: throw InstallError::download(failed->message);
      case K::transfer: throw InstallError::transfer(failed->message, false);
      case K::cancelled: throw InstallError::transfer(failed->message, true);
      case K::digest: throw InstallError::shaMismatch(*expected, failed->gotDigest);
      case K::tooSmall:
      case K::tooLarge:
      case K::noSpace:
      case K::write: throw InstallError::write(failed->message);
    }
  }
  // Comes after the package is in place, so the manifest on disk does not change when the download
  // fails. A failure to write it is ignored and install still returns normally. `folder` has a
  // value here, as the check above threw otherwise.
  if (auto text = json::compact(request.manifest.toJson()))
    (void)files::writeAtomically(*folder + "/manifest.json", *text);
}

void KokoroModelStore::uninstall(const BaseDir& baseDir) {
  // Returns normally whether or not the deletion worked; installedModelPackageURL tells whether a
  // package is left.
  if (auto folder = modelFolder(baseDir)) removeQuietly(*folder);
}

}  // namespace murla::speech
