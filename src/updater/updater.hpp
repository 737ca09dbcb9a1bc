// One update run: fetch the signed release manifest, verify it with the built-in public key,
// download the newer release's installer package into an admin-only folder, check its digest
// and run the installer silently.
#pragma once

#include <chrono>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "platform/sealed_file.hpp"
#include "updater/https_get.hpp"
#include "updater/manifest.hpp"

namespace parlevo::updater {

// The manifest body is read up to this size; a longer one is cut (and then fails to parse).
inline constexpr size_t kMaxManifestBytes = 64 << 10;
// The largest installer package accepted.
inline constexpr int64_t kMaxMsiBytes = int64_t{256} << 20;

inline constexpr Sentinel kErrUpdaterTooOld{"updater older than manifest min_version"};

struct Options {
  std::string manifest_url;
  std::string public_key;       // base64 of the Ed25519 key; empty switches updating off
  std::string current_version;  // this updater's own release
  bool dry_run = false;         // stop after the verified download
  std::string ca_file;          // certificates to trust instead of the system's (tests)
  std::chrono::milliseconds deadline = std::chrono::minutes(5);  // manifest and download together
  // The installer's own: a real install stops and replaces the service and may wait for files in
  // use, whatever the download left of its time.
  std::chrono::milliseconds install_deadline = std::chrono::minutes(20);
  std::string download_dir;     // where the package is kept: a folder only administrators can write
};

// The whole run; every failure is one error whose text the caller prints.
Status run(const Options& opts, const Logger& log);

// GETs and verifies the manifest and checks that this updater may install it.
Result<updateManifest> fetchManifest(const Context& ctx, const Options& opts, const HttpsOptions& http,
                                     const PublicKey& key, const Logger& log);

// Streams the package into a new file of opts.download_dir while hashing it, and seals the file
// once its digest matches. The file is deleted on every failure and when the result goes away.
Result<platform::SealedFile> downloadMSI(const Context& ctx, const Options& opts, const HttpsOptions& http,
                                         const updateManifest& m, const Logger& log);

// Checks the sealed file's digest once more, then runs the system's installer on it silently.
// Exit code 3010 (installed; Windows finishes at the next restart) is success, logged as such.
Status installMSI(const Context& ctx, platform::SealedFile& file, const std::string& want_sha256, const Logger& log);

// What msiexec's exit code means: 0 and 3010 (installed; Windows finishes at the next restart)
// are success, each logged as such; any other code is the error "msiexec: exit status N
// (output: ...)".
Status msiexecOutcome(int exit_code, std::string_view output, const Logger& log);

// Lower-case hex SHA-256 of the file's bytes, read through its sealed handle.
Result<std::string> FileSha256(platform::SealedFile& file);

}  // namespace parlevo::updater
