#pragma once
// The Kokoro model package of the in-process engine: the manifest a build
// expects, where the package is found (shipped with the resources or
// installed under the data home), and its verified download and removal.
// Dormant here: no package ships with this build and no address is set, so
// only tests install one (speech/dormant, which no live folder may use).

#include "core/files.h"
#include "core/json_fwd.h"
#include "platform/http_session.h"
#include "platform/paths.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

namespace murla::speech {

struct KokoroManifest {
  static constexpr const char* packageName = "Kokoro.mlpackage";

  std::int64_t version = 0;      // "version": 1 or more for a real model
  std::int64_t sampleRate = 0;   // "sample_rate", in Hz
  std::map<std::string, std::string> sha256s;  // "sha256s": file name -> SHA-256, lower-case hex

  bool operator==(const KokoroManifest&) const = default;

  // The package's digest, when the manifest has one.
  std::optional<std::string> modelSha256() const;

  // What this build expects: a placeholder (version 0, all-zero digest).
  static const KokoroManifest& shipped();
  // Where this build would download its package from: nowhere.
  static const std::optional<std::string>& shippedDownloadURL();

  // Whether the pair describes a model that can really be fetched: an
  // "https" address, version 1 or more, and a package digest that is a
  // well-formed lower-case SHA-256 not made of zeros only (any other digest
  // could never match a download).
  static bool productionReady(const KokoroManifest& manifest, const std::optional<std::string>& downloadURL);
  static bool isProductionReady();

  // True for exactly 64 "0" characters.
  static bool isZeroDigest(const std::string& digest);

  // The compact JSON object written as manifest.json.
  Json toJson() const;
  // All three keys are required, with integer numbers and string digests.
  static Result<KokoroManifest> fromJson(const Json& value);
};

// Why an install failed. What() is the description a user may be shown.
class InstallError : public std::exception {
 public:
  enum class Kind {
    download,       // the request failed or the server refused: payload is why
    shaMismatch,    // the body is not the expected package
    write,          // the package could not be stored: payload is why
    noDownloadURL,  // nothing to fetch from
    transfer,       // the body's transfer broke off or was cancelled: payload is
                    // the session's own text, passed on as it came
  };

  static InstallError download(std::string detail);
  static InstallError shaMismatch(std::string expected, std::string got);
  static InstallError write(std::string detail);
  static InstallError noDownloadURL();
  static InstallError transfer(std::string detail, bool cancelled);

  Kind kind() const { return kind_; }
  // download, write, transfer: the text; shaMismatch: the expected digest.
  const std::string& payload() const { return payload_; }
  // shaMismatch: the digest of what arrived.
  const std::string& got() const { return got_; }
  // transfer: whether it ended because it was cancelled.
  bool cancelled() const { return cancelled_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }
  bool operator==(const InstallError& o) const {
    return kind_ == o.kind_ && payload_ == o.payload_ && got_ == o.got_ && cancelled_ == o.cancelled_;
  }

 private:
  InstallError(Kind kind, std::string payload, std::string got, bool cancelled, std::string description);
  Kind kind_;
  std::string payload_;
  std::string got_;
  bool cancelled_;
  std::string description_;
};

// Where a model folder lives: `baseDir` + "/Murla/kokoro"; without a base,
// the data home's Murla folder + "/kokoro". Holds the package, its
// manifest.json and, while a download runs, Kokoro.mlpackage.tmp.
struct KokoroModelStore {
  using BaseDir = std::optional<std::string>;

  // The model folder; nothing when no base is given and no data home exists.
  static std::optional<std::string> modelFolder(const BaseDir& baseDir);

  // The program's resources folder (platform::resourcesDir() in the program).
  using ResourcesDir = std::optional<std::string>;

  // <resources>/kokoro-coreml/Kokoro.mlpackage, when something is there.
  static std::optional<std::string> bundledModelPackageURL(const ResourcesDir& resources = platform::resourcesDir());
  // <model folder>/Kokoro.mlpackage, when something is there.
  static std::optional<std::string> installedModelPackageURL(const BaseDir& baseDir);
  // The shipped package first, else the installed one.
  static std::optional<std::string> resolveModelPackageURL(const BaseDir& baseDir,
                                                           const ResourcesDir& resources = platform::resourcesDir());
  // Whether resolveModelPackageURL finds a package (a shipped one counts).
  static bool isInstalled();
  static bool isInstalled(const BaseDir& baseDir, const ResourcesDir& resources = platform::resourcesDir());

  struct InstallRequest {
    KokoroManifest manifest = KokoroManifest::shipped();
    std::optional<std::string> downloadURL = KokoroManifest::shippedDownloadURL();
    platform::HttpSession* session = nullptr;  // null: the shared session
    BaseDir baseDir;
    // The share of the body stored so far (bytes stored when the length is
    // unknown), called on the installing thread after each MiB and at the end.
    std::function<void(double)> progress;
    std::stop_token stop;  // cancels the transfer
  };

  // Downloads the package, checks its SHA-256 against the manifest while it
  // streams to Kokoro.mlpackage.tmp, and only then renames it into place
  // and writes manifest.json. Blocks the calling thread: run it on a worker.
  // Throws InstallError. A failed, refused or cancelled install leaves an
  // installed package and its manifest as they were, and no temporary file.
  // A second install into the same folder while one runs fails at once.
  static void install(const InstallRequest& request);

  // Removes the model folder and everything in it; a missing folder is fine.
  // The shipped package is never touched.
  static void uninstall(const BaseDir& baseDir);
};

}  // namespace murla::speech
