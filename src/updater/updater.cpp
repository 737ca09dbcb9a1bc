#include "updater/updater.hpp"

#include <filesystem>
#include <memory>
#include <optional>

#include "base/strings.hpp"
#include "platform/process.hpp"
#include "updater/package_sink.hpp"
#include "updater/version.hpp"

namespace parlevo::updater {
namespace {

constexpr size_t kReadBuffer = 1 << 20;
constexpr std::string_view kPackagePrefix = "parlevo-update-";
constexpr std::string_view kPackageSuffix = ".msi";

Error DigestMismatch(const std::string& got, const std::string& want) {
  return Error("msi sha256 mismatch: got " + got + ", want " + want);
}

// Packages left by a run that was killed or lost power; a live run's file is never this old,
// as the whole run ends at its deadline.
void SweepStalePackages(const std::string& dir, const Logger& log) {
  constexpr auto kStale = std::chrono::hours(1);
  std::error_code ec;
  auto now = std::filesystem::file_time_type::clock::now();
  // The error-code forms do not throw: a folder that cannot be read ends the loop and lets the
  // update go on.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kPackagePrefix) || !name.ends_with(kPackageSuffix)) continue;
    std::error_code file_ec;
    auto mtime = it->last_write_time(file_ec);
    if (file_ec || now - mtime < kStale) continue;
    if (std::filesystem::remove(it->path(), file_ec)) log.Info("removed stale package", {{"path", it->path().string()}});
  }
}

}  // namespace

Result<std::string> FileSha256(platform::SealedFile& file) {
  loopback::Sha256 sha;
  std::string buf(kReadBuffer, '\0');
  for (uint64_t off = 0;;) {
    ASSIGN_OR_RETURN(size_t n, file.ReadAt(off, buf));
    if (n == 0) return sha.HexDigest();
    sha.Update(std::string_view(buf.data(), n));
    off += n;
  }
}

Result<updateManifest> fetchManifest(const Context& ctx, const Options& opts, const HttpsOptions& http,
                                     const PublicKey& key, const Logger& log) {
  int status = 0;
  std::string body;
  Status got = HttpsGet(
      ctx, opts.manifest_url, http,
      [&](const ResponseHead& head) {
        status = head.status;
        // Stopping here still lets HttpsGet succeed, so the status is checked again after it.
        return status == 200;
      },
      [&](std::string_view chunk) {
        // Takes only what fits, so body never exceeds kMaxManifestBytes and the subtraction cannot
        // wrap.
        body.append(chunk.substr(0, kMaxManifestBytes - body.size()));
        return body.size() < kMaxManifestBytes;
      });
  if (!got) return Fail(Wrap(got.error(), "fetch manifest"));
  if (status != 200) return Fail("manifest http " + std::to_string(status));

  Result<updateManifest> m = ParseManifest(body);
  if (!m) return Fail(Wrap(m.error(), "manifest parse"));
  // Comes before any field is used, as MinVersion and the rest are unproven until then.
  RETURN_IF_ERROR(verifyManifest(*m, key));
  // With min_version 1.0.5, an updater at 1.0.3 stops here with kErrUpdaterTooOld instead of
  // installing.
  if (!m->MinVersion.empty() && cmpVersion(m->MinVersion, opts.current_version) > 0) {
    log.Info("manifest requires newer updater; abstaining", {{"min", m->MinVersion}, {"ours", opts.current_version}});
    return Fail(kErrUpdaterTooOld);
  }
  return m;
}

Result<platform::SealedFile> downloadMSI(const Context& ctx, const Options& opts, const HttpsOptions& http,
                                         const updateManifest& m, const Logger& log) {
  int status = 0;
  int64_t declared = -1, total = 0;
  std::optional<platform::SealedFile> file;
  std::optional<PackageSink> sink;  // after the file it writes: gone first
  std::optional<Error> failure;
  Status got = HttpsGet(
      ctx, m.MsiURL, http,
      [&](const ResponseHead& head) {
        status = head.status;
        declared = head.content_length;
        if (status != 200) return false;
        if (declared > kMaxMsiBytes) {
          failure = Error("msi larger than " + std::to_string(kMaxMsiBytes) + " bytes");
          return false;
        }
        Result<platform::SealedFile> f = platform::SealedFile::CreateNew(opts.download_dir, kPackagePrefix, kPackageSuffix);
        if (!f) {
          failure = f.error();
          return false;
        }
        file.emplace(std::move(*f));
        sink.emplace(*file);
        return true;
      },
      [&](std::string_view chunk) {
        total += static_cast<int64_t>(chunk.size());
        if (total > kMaxMsiBytes) {
          failure = Error("msi larger than " + std::to_string(kMaxMsiBytes) + " bytes");
          return false;
        }
        return sink->Append(chunk);
      });
  if (failure) return Fail(*failure);
  if (!got) return Fail(Wrap(got.error(), "fetch msi"));
  if (status != 200) return Fail("msi http " + std::to_string(status));
  // A write that failed also ends here, with the file's error.
  Result<std::string> hashed = sink->Finish();
  sink.reset();
  if (!hashed) return Fail(hashed.error());

  const std::string& digest = *hashed;
  if (ASCIILower(m.MsiSHA256) != digest) return Fail(DigestMismatch(digest, m.MsiSHA256));
  RETURN_IF_ERROR(file->Seal());
  log.Info("msi downloaded", {{"path", file->path()}, {"bytes", std::to_string(declared)}});
  return std::move(*file);
}

// ERROR_SUCCESS_REBOOT_REQUIRED: the package is installed; some files are replaced at the restart.
constexpr int kMsiRestartRequired = 3010;

Status installMSI(const Context& ctx, platform::SealedFile& file, const std::string& want_sha256, const Logger& log) {
  // Hash what the installer will read, through the handle that keeps it from changing.
  ASSIGN_OR_RETURN(std::string digest, FileSha256(file));
  if (ASCIILower(want_sha256) != digest) return Fail(DigestMismatch(digest, want_sha256));

  log.Info("running msiexec", {{"path", file.path()}});
  // Puts the error and the output in one message, for failures where there is no exit code to
  // judge.
  auto failed = [](const Error& err, std::string_view output) {
    return Fail(Error(Wrap(err, "msiexec").message() + " (output: " + std::string(TrimASCIISpace(output)) + ")"));
  };
  Result<std::string> program = platform::MsiexecProgram();
  if (!program) return failed(program.error(), "");
  // /qn runs without windows and /norestart keeps the installer from restarting Windows, so a
  // needed restart comes back as 3010.
  Result<platform::ProcessResult> r =
      platform::RunProcess(ctx, {*program, "/i", file.path(), "/qn", "/norestart", "REINSTALLMODE=amus"});
  if (!r) return failed(r.error(), "");
  std::string output = r->out + r->err;
  // A process ended by a signal has no exit code of its own, so this goes before msiexecOutcome.
  if (r->signal != 0) return failed(Error("signal: " + std::to_string(r->signal)), output);
  return msiexecOutcome(r->exit_code, output, log);
}

Status msiexecOutcome(int exit_code, std::string_view output, const Logger& log) {
  if (exit_code == kMsiRestartRequired) {
    log.Info("msiexec: installed; Windows completes it at the next restart", {{"exit_code", exit_code}});
    return Ok();
  }
  // Other codes fail with the trimmed output: 1603 with "  fatal error" gives "msiexec: exit
  // status 1603 (output: fatal error)".
  if (exit_code != 0)
    return Fail(Error("msiexec: exit status " + std::to_string(exit_code) + " (output: " +
                      std::string(TrimASCIISpace(output)) + ")"));
  log.Info("msiexec: installed");
  return Ok();
}

Status run(const Options& opts, const Logger& log) {
  if (opts.public_key.empty()) {
    log.Info("update public key is empty; updates disabled in this build");
    return Ok();
  }
  Result<PublicKey> key = DecodePublicKey(opts.public_key);
  if (!key) return Fail(Wrap(key.error(), "update public key invalid"));

  Context ctx = Context().WithTimeout(opts.deadline);
  HttpsOptions http{.user_agent = "parlevo-updater/" + opts.current_version, .ca_file = opts.ca_file};
  ASSIGN_OR_RETURN(updateManifest m, fetchManifest(ctx, opts, http, *key, log));
  // Equal and older releases both end here, so a manifest never causes a downgrade.
  if (cmpVersion(m.Version, opts.current_version) <= 0) {
    log.Info("up to date", {{"current", opts.current_version}, {"latest", m.Version}});
    return Ok();
  }
  log.Info("update available", {{"current", opts.current_version}, {"latest", m.Version}});
  if (Status dir = platform::MakeAdminOnlyDir(opts.download_dir); !dir) return Fail(Wrap(dir.error(), "prepare download folder"));
  SweepStalePackages(opts.download_dir, log);
  // The file is deleted when `msi` goes out of scope, whatever happens from here on.
  ASSIGN_OR_RETURN(platform::SealedFile msi, downloadMSI(ctx, opts, http, m, log));
  // By now the package has been downloaded and its hash checked, so a dry run goes through
  // everything but the install.
  if (opts.dry_run) {
    log.Info("dry-run: skipping msiexec", {{"msi", msi.path()}});
    return Ok();
  }
  // A new context, so a slow download does not eat into the installer's time.
  return installMSI(Context().WithTimeout(opts.install_deadline), msi, m.MsiSHA256, log);
}

}  // namespace parlevo::updater
