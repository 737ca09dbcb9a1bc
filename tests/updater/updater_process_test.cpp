// parlevo-updater as a process against a real HTTPS server on 127.0.0.1: a certificate and a
// release key pair made here, manifests written by the release signing tool, and a stand-in
// msiexec on PATH that records how it was called.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/context.hpp"
#include "base/json.hpp"
#include "platform/process.hpp"

namespace parlevo {
namespace {

namespace fs = std::filesystem;

// The shift is done on a 64-bit value and gives 268435456, the byte count the two over-size cases
// expect in the updater's message. Both over-size routes derive their lengths from it.
constexpr int64_t kCap = int64_t{256} << 20;

// A missing file reads as an empty string, because the iterator of a stream that failed to open
// already equals the end iterator.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Binary mode and an explicit length keep zero bytes and newlines in the data exactly as given.
void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Uses EXPECT rather than ASSERT because a function that returns a value can't use the fatal form.
// If the command can't be run, callers get a default result with empty output; a non-zero exit
// fails the test but still returns what was printed.
platform::ProcessResult MustRun(const std::vector<std::string>& argv) {
  Result<platform::ProcessResult> r = platform::RunProcess(Context().WithTimeout(std::chrono::seconds(60)), argv);
  EXPECT_TRUE(r) << argv[0] << ": " << (r ? "" : r.error().message());
  if (!r) return {};
  EXPECT_EQ(r->exit_code, 0) << argv[0] << ": " << r->err;
  return *r;
}

class UpdaterProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; clearing the directory
    // first removes what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("parlevo-updater-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    // The URLs name the host by IP address, so the certificate needs an IP subject alternative
    // name to match. It is self-signed, which lets the same file act later as the CA file.
    MustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", (dir_ / "tls.key").string(), "-out", (dir_ / "tls.crt").string(), "-days", "2", "-subj",
             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    MustRun({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (dir_ / "release.pem").string()});
    // TrimNewline returns a view into the temporary result, so it is copied into a string within
    // the same expression, before that temporary is gone.
    public_key_ = std::string(TrimNewline(MustRun({PARLEVO_SIGN_TOOL, "--key", (dir_ / "release.pem").string(), "--public-key"}).out));
    // An Ed25519 public key has 32 bytes, which base64 turns into 44 characters, padding included.
    ASSERT_EQ(public_key_.size(), 44u);

    // The stand-in installer records its arguments and the digest of the package it was given.
    WriteFile(dir_ / "bin" / "msiexec",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$MSIEXEC_RECORD\"\n"
              "sha256sum \"$2\" | cut -d' ' -f1 >> \"$MSIEXEC_RECORD\"\n"
              "if [ -n \"$MSIEXEC_SLEEP\" ]; then exec sleep \"$MSIEXEC_SLEEP\"; fi\n"
              "exit \"${MSIEXEC_EXIT:-0}\"\n");
    // Without the execute permission, a PATH lookup would not run the script.
    fs::permissions(dir_ / "bin" / "msiexec", fs::perms::owner_all);
    // At 3 MiB this is larger than the 1 MiB pieces the over-size routes write from its start;
    // shrinking it below that would make them read past its end.
    package_ = std::string(3 << 20, '\0');
    // Fills the package with a repeatable, varying pattern: index 1 gives 7919 >> 5 = 247, and
    // index 2 gives 494, which is cut to the low byte 238.
    for (size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<char>((i * 7919) >> 5);
    WriteFile(dir_ / "package.msi", package_);

    StartServer();
    setenv("ProgramData", (dir_ / "data").c_str(), 1);
    setenv("MSIEXEC_RECORD", (dir_ / "record.txt").c_str(), 1);
    setenv("PATH", ((dir_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    setenv("PARLEVO_UPDATER_TEST_PUBLIC_KEY", public_key_.c_str(), 1);
    setenv("PARLEVO_UPDATER_TEST_CA_FILE", (dir_ / "tls.crt").c_str(), 1);
  }

  void TearDown() override {
    {
      // A stalled download handler may still be waiting on the condition variable. Setting the
      // flag under its mutex and then notifying wakes it now; otherwise shutting down could wait
      // for up to 60 seconds.
      std::lock_guard lock(mu_);
      release_ = true;
    }
    cv_.notify_all();
    // The server is null if SetUp failed before creating it, since GoogleTest still runs TearDown
    // then. Stopping makes the listening call return, so the join that follows can finish before
    // the members are destroyed.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    fs::remove_all(dir_);
  }

  // Strips all trailing line ends, so "ab\r\n" becomes "ab". The result points into the caller's
  // storage and must not outlive it.
  static std::string_view TrimNewline(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  }

  // The order matters: the certificate files must exist, routes are registered before anything
  // listens, and the port is bound before the thread starts, so that port_ is set before a handler
  // or Url reads it.
  void StartServer() {
    server_ = std::make_unique<httplib::SSLServer>((dir_ / "tls.crt").c_str(), (dir_ / "tls.key").c_str());
    ASSERT_TRUE(server_->is_valid());
    // Handlers run on the server's own threads, hence the lock around the manifest and the
    // recorded user agent.
    server_->Get("/manifest.json", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      user_agent_ = req.get_header_value("User-Agent");
      res.set_content(manifest_, "application/json");
    });
    server_->Get("/package.msi", [this](const httplib::Request&, httplib::Response& res) {
      ++msi_requests_;
      res.set_content(package_, "application/octet-stream");
    });
    server_->Get("/stall.msi", [this](const httplib::Request&, httplib::Response& res) {
      ++msi_requests_;
      // The first call sends 4096 bytes, so the download really begins; the next one blocks until
      // TearDown. The 60-second limit is far above the 3000 ms deadline set by the stall case, so
      // the client gives up first. Returning false aborts the transfer.
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(package_.data(), 4096);
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(60), [this] { return release_; });
        return false;
      });
    });
    // More than the cap, both undeclared (chunked) and declared up front.
    server_->Get("/endless.msi", [this](const httplib::Request&, httplib::Response& res) {
      ++msi_requests_;
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        // Sends 1 MiB per call until the offset passes 264 MiB, so the body ends after 265 MiB.
        // Having an end means that a client which ignores the cap finishes and fails the test
        // instead of hanging.
        if (offset > static_cast<size_t>(kCap) + (8 << 20)) {
          sink.done();
          return true;
        }
        return sink.write(package_.data(), 1 << 20);
      });
    });
    server_->Get("/declared-huge.msi", [this](const httplib::Request&, httplib::Response& res) {
      ++msi_requests_;
      // One byte over the cap, 268435457, is the smallest declared length that must be refused.
      res.set_content_provider(static_cast<size_t>(kCap) + 1, "application/octet-stream",
                               [this](size_t, size_t len, httplib::DataSink& sink) {
                                 // The requested length can be the whole remainder, far more than
                                 // package_ holds, so each call writes at most 1 MiB.
                                 return sink.write(package_.data(), std::min<size_t>(len, 1 << 20));
                               });
    });
    server_->Get("/big-manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Builds on the manifest being served, so its signed fields stay as the release tool wrote
      // them.
      json::Json m = json::Parse(manifest_).value();
      m["notes"] = std::string(10 << 20, 'n');  // unsigned, so only its size can refuse it
      res.set_content(m.dump(), "application/json");
    });
    server_->Get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
    // The port is still 0 when this route is registered; the lambda reads it through this when a
    // request arrives, after binding.
    server_->Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(port_) + "/manifest.json");
    });
    // A relative target keeps the scheme, host and port of the request, so this redirect stays
    // within HTTPS.
    server_->Get("/to-https", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/manifest.json"); });
    // A port chosen by the system avoids clashes with other servers. Connections made before the
    // thread starts accepting wait in the socket's queue, so tests need no delay.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }

  // The path must start with a slash, since it is appended directly to the port.
  std::string Url(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  // Signs a manifest with the release key through the release tool and serves it.
  json::Json Sign(const std::string& version, const std::string& msi_path, const std::string& sha,
                  const std::string& min_version = "") {
    // The package URL is part of what is passed to the signing tool, so a case picks the download
    // behaviour by signing a different route. Editing a signed field of the returned JSON breaks
    // its signature, as the changed-value case does on purpose.
    platform::ProcessResult r = MustRun({PARLEVO_SIGN_TOOL, "--key", (dir_ / "release.pem").string(), "--version",
                                         version, "--url", Url(msi_path), "--sha256", sha, "--min-version", min_version});
    return json::Parse(r.out).value();
  }
  void Serve(const json::Json& m) {
    std::lock_guard lock(mu_);
    manifest_ = m.dump();
  }
  // Takes the digest from sha256sum, so the expected value does not depend on the updater's own
  // hashing. The result is lowercase hex.
  std::string PackageSha() const {
    return std::string(TrimNewline(MustRun({"sh", "-c", "sha256sum '" + (dir_ / "package.msi").string() + "' | cut -d' ' -f1"}).out));
  }

  struct Run {
    int exit_code;
    std::string err;
  };
  // The 120 seconds are only a backstop against a hang, well above the deadlines the cases set. If
  // the process can't be run, the exit code is -1, which no case expects.
  Run Updater(std::vector<std::string> args) {
    args.insert(args.begin(), PARLEVO_UPDATER_BIN);
    Result<platform::ProcessResult> r = platform::RunProcess(Context().WithTimeout(std::chrono::seconds(120)), args);
    EXPECT_TRUE(r);
    if (!r) return {-1, ""};
    // A signal is added to the error text so that a crash shows up in the failure message.
    return {r->exit_code, r->err + (r->signal ? "signal " + std::to_string(r->signal) : std::string())};
  }
  // With the error code, a directory that doesn't exist gives an empty list instead of throwing.
  // Runs that stop before downloading may never have created it.
  std::vector<std::string> DownloadDirEntries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "data" / "Parlevox" / "updates", ec)) out.push_back(e.path().string());
    return out;
  }

  fs::path dir_;
  std::string public_key_;
  std::string package_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  // Counted in handler threads and read by the test thread without mu_, so it has to be atomic.
  std::atomic<int> msi_requests_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool release_ = false;     // guarded by mu_
  std::string manifest_;     // guarded by mu_
  std::string user_agent_;   // guarded by mu_
};

// Runs the same update twice, with the signed digest in lowercase and then in uppercase hex, so
// the digest comparison must ignore case.
TEST_F(UpdaterProcessTest, InstallsAVerifiedNewerReleaseSilentlyAndRemovesThePackage) {
  std::string sha = PackageSha();
  std::string upper = sha;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& want : {sha, upper}) {
    SCOPED_TRACE(want);
    // Removes the previous round's record, so the second round can't pass on the first one's
    // output.
    fs::remove(dir_ / "record.txt");
    Serve(Sign("1.0.33", "/package.msi", want));
    Run run = Updater({"--verbose", "--manifest", Url("/manifest.json")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The updater under test reports itself as 1.0.32. The manifest versions and expected texts in
    // these tests are chosen around that number and must move with it.
    EXPECT_NE(run.err.find("msg=\"update available\" current=1.0.32 latest=1.0.33"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("msg=\"running msiexec\""), std::string::npos) << run.err;

    // /i <path> /qn /norestart REINSTALLMODE=amus, then the digest the installer found.
    std::string record = ReadFile(dir_ / "record.txt");
    std::vector<std::string> lines;
    for (size_t at = 0; at < record.size();) {
      size_t nl = record.find('\n', at);
      lines.push_back(record.substr(at, nl - at));
      at = nl + 1;
    }
    // Five arguments, one per line, plus the digest line the script appends.
    ASSERT_EQ(lines.size(), 6u) << record;
    EXPECT_EQ(lines[0], "/i");
    EXPECT_EQ(fs::path(lines[1]).parent_path(), dir_ / "data" / "Parlevox" / "updates");
    EXPECT_TRUE(fs::path(lines[1]).filename().string().starts_with("parlevo-update-")) << lines[1];
    EXPECT_EQ(lines[2], "/qn");
    EXPECT_EQ(lines[3], "/norestart");
    EXPECT_EQ(lines[4], "REINSTALLMODE=amus");
    // Compared with the lowercase digest in both rounds, since the script records what sha256sum
    // prints, not what the manifest says.
    EXPECT_EQ(lines[5], sha);
    // The installer could hash the package, so it existed during the run; here it must be gone
    // again.
    EXPECT_FALSE(fs::exists(lines[1]));
    EXPECT_TRUE(DownloadDirEntries().empty());
    // Nobody but this user may put files where the package waits for the installer.
    EXPECT_EQ(fs::status(dir_ / "data" / "Parlevox" / "updates").permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(user_agent_, "parlevo-updater/1.0.32");
}

// Age is what tells the two leftovers apart: one file is dated two hours back, the other was just
// written. The dry run still sweeps and downloads but starts no installer.
TEST_F(UpdaterProcessTest, PackagesLeftByAnInterruptedRunAreSweptButALiveRunsAreKept) {
  fs::path updates = dir_ / "data" / "Parlevox" / "updates";
  fs::create_directories(updates);
  fs::permissions(updates, fs::perms::owner_all);
  WriteFile(updates / "parlevo-update-stale.msi", "old");
  fs::last_write_time(updates / "parlevo-update-stale.msi", fs::file_time_type::clock::now() - std::chrono::hours(2));
  WriteFile(updates / "parlevo-update-live.msi", "new");
  Serve(Sign("1.0.33", "/package.msi", PackageSha()));
  Run run = Updater({"--dry-run", "--manifest", Url("/manifest.json")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Comparing the whole listing also shows that the package this run downloaded was removed.
  EXPECT_EQ(DownloadDirEntries(), std::vector<std::string>{(updates / "parlevo-update-live.msi").string()});
}

// Each case serves its manifest, changes the environment, runs the updater, restores the
// environment and then checks the outcome. Some cases are runs that rightly do nothing and exit
// with 0.
TEST_F(UpdaterProcessTest, EveryRefusalReportsItsReasonInstallsNothingAndLeavesNoFile) {
  std::string sha = PackageSha();
  // Designated initializers must follow the order of these members, so a new field has to go where
  // the cases below can still name it in order.
  struct Case {
    std::string name;
    // A function rather than a value, so signing happens when the case's turn comes.
    std::function<json::Json()> manifest;
    std::string path = "/manifest.json";
    std::vector<std::string> flags;
    int exit_code;
    // Matched as a substring; an empty text matches any output, so such a case rests on its other
    // checks.
    std::string want;         // in standard error
    // Shows how far the run got: 0 means it stopped before the download, 1 means it asked for the
    // package exactly once, without a retry.
    int msi_requests;         // package downloads the server saw
    bool installer_ran = false;
    // Runs after signing and just before the updater. Any variable set here must also be restored
    // in the loop below, or it leaks into the following cases.
    std::function<void()> env = [] {};
  };
  std::vector<Case> cases = {
      {.name = "same version is up to date", .manifest = [&] { return Sign("1.0.32", "/package.msi", sha); },
       .flags = {"--verbose"}, .exit_code = 0, .want = "msg=\"up to date\" current=1.0.32 latest=1.0.32", .msi_requests = 0},
      {.name = "redirect within HTTPS is followed", .manifest = [&] { return Sign("1.0.32", "/package.msi", sha); },
       .path = "/to-https", .flags = {"--verbose"}, .exit_code = 0, .want = "msg=\"up to date\"", .msi_requests = 0},
      {.name = "older release", .manifest = [&] { return Sign("v1.0.31", "/package.msi", sha); },
       .exit_code = 0, .want = "", .msi_requests = 0},
      {.name = "dry run", .manifest = [&] { return Sign("1.0.33", "/package.msi", sha); }, .flags = {"--verbose", "--dry-run"},
       .exit_code = 0, .want = "msg=\"dry-run: skipping msiexec\" msi=", .msi_requests = 1},
      {.name = "min_version above ours", .manifest = [&] { return Sign("1.0.34", "/package.msi", sha, "1.0.33"); },
       .flags = {"--verbose"}, .exit_code = 1,
       .want = "msg=\"manifest requires newer updater; abstaining\" min=1.0.33 ours=1.0.32\n"
               "parlevo-updater: updater older than manifest min_version\n", .msi_requests = 0},
      {.name = "changed signed value", .manifest = [&] { auto m = Sign("1.0.33", "/package.msi", sha); m["version"] = "1.0.99"; return m; },
       .exit_code = 1, .want = "parlevo-updater: manifest signature mismatch\n", .msi_requests = 0},
      {.name = "digest mismatch", .manifest = [&] { return Sign("1.0.33", "/package.msi", std::string(64, 'a')); },
       .exit_code = 1, .want = "parlevo-updater: msi sha256 mismatch: got " + sha + ", want " + std::string(64, 'a') + "\n",
       .msi_requests = 1},
      {.name = "10 MB manifest", .manifest = [&] { return Sign("1.0.33", "/package.msi", sha); }, .path = "/big-manifest.json",
       .exit_code = 1, .want = "parlevo-updater: manifest parse: ", .msi_requests = 0},
      {.name = "manifest redirected to file://", .manifest = [&] { return Sign("1.0.33", "/package.msi", sha); }, .path = "/to-file",
       .exit_code = 1, .want = "parlevo-updater: fetch manifest: refusing non-HTTPS URL \"file:///etc/passwd\"\n", .msi_requests = 0},
      {.name = "manifest redirected to plain HTTP", .manifest = [&] { return Sign("1.0.33", "/package.msi", sha); }, .path = "/to-http",
       .exit_code = 1, .want = "parlevo-updater: fetch manifest: refusing non-HTTPS URL \"http://127.0.0.1:", .msi_requests = 0},
      {.name = "missing manifest", .manifest = [&] { return Sign("1.0.33", "/package.msi", sha); }, .path = "/nothing-here",
       .exit_code = 1, .want = "parlevo-updater: manifest http 404\n", .msi_requests = 0},
      {.name = "package over 256 MiB, undeclared", .manifest = [&] { return Sign("1.0.33", "/endless.msi", sha); },
       .exit_code = 1, .want = "parlevo-updater: msi larger than 268435456 bytes\n", .msi_requests = 1},
      {.name = "package over 256 MiB, declared", .manifest = [&] { return Sign("1.0.33", "/declared-huge.msi", sha); },
       .exit_code = 1, .want = "parlevo-updater: msi larger than 268435456 bytes\n", .msi_requests = 1},
      {.name = "package server stalls past the deadline", .manifest = [&] { return Sign("1.0.33", "/stall.msi", sha); },
       .exit_code = 1, .want = "parlevo-updater: fetch msi: context deadline exceeded\n", .msi_requests = 1,
       .env = [] { setenv("PARLEVO_UPDATER_TEST_DEADLINE_MS", "3000", 1); }},
      {.name = "untrusted server certificate", .manifest = [&] { return Sign("1.0.33", "/package.msi", sha); },
       .exit_code = 1, .want = "/manifest.json\": server certificate is not trusted\n", .msi_requests = 0,
       .env = [this] {
         // A certificate of someone else: valid, but not the server's.
         MustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", (dir_ / "other.key").string(), "-out", (dir_ / "other.crt").string(), "-days", "2",
                  "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
         // The other certificate carries the same name and address, so a host mismatch can't be
         // what causes the refusal.
         setenv("PARLEVO_UPDATER_TEST_CA_FILE", (dir_ / "other.crt").c_str(), 1);
       }},
      {.name = "installer fails", .manifest = [&] { return Sign("1.0.33", "/package.msi", sha); },
       .exit_code = 1, .want = "parlevo-updater: msiexec: exit status 3 (output: )\n", .msi_requests = 1,
       .installer_ran = true, .env = [] { setenv("MSIEXEC_EXIT", "3", 1); }},
      {.name = "installer outlasts its own deadline", .manifest = [&] { return Sign("1.0.33", "/package.msi", sha); },
       .exit_code = 1, .want = "msiexec: context deadline exceeded (output: )\n", .msi_requests = 1,
       .installer_ran = true, .env = [] {
         // The script writes its record before it sleeps, so the installer counts as having run
         // even though its 30 seconds exceed the 3000 ms deadline.
         setenv("MSIEXEC_SLEEP", "30", 1);
         setenv("PARLEVO_UPDATER_TEST_INSTALL_DEADLINE_MS", "3000", 1);
       }},
      // The download's deadline is not the installer's: one that outlasts it still completes.
      {.name = "installer outlasts the download's deadline", .manifest = [&] { return Sign("1.0.33", "/package.msi", sha); },
       .flags = {"--verbose"}, .exit_code = 0, .want = "msg=\"msiexec: installed\"", .msi_requests = 1,
       .installer_ran = true, .env = [] {
         // Sleeping 4 seconds against a 3-second download deadline would fail if the two phases
         // shared one deadline.
         setenv("MSIEXEC_SLEEP", "4", 1);
         setenv("PARLEVO_UPDATER_TEST_DEADLINE_MS", "3000", 1);
       }},

      {.name = "malformed built-in key", .manifest = [&] { return Sign("1.0.33", "/package.msi", sha); },
       .exit_code = 1, .want = "parlevo-updater: update public key invalid: ", .msi_requests = 0,
       .env = [] { setenv("PARLEVO_UPDATER_TEST_PUBLIC_KEY", "c2hvcnQ=", 1); }},
      {.name = "no built-in key", .manifest = [&] { return Sign("1.0.33", "/package.msi", sha); }, .flags = {"--verbose"},
       .exit_code = 0, .want = "msg=\"update public key is empty; updates disabled in this build\"", .msi_requests = 0,
       .env = [] { setenv("PARLEVO_UPDATER_TEST_PUBLIC_KEY", "", 1); }},
  };
  std::string ca = (dir_ / "tls.crt").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "record.txt");
    msi_requests_ = 0;
    Serve(c.manifest());
    c.env();
    std::vector<std::string> args = c.flags;
    args.push_back("--manifest=" + Url(c.path));
    Run run = Updater(args);
    // Puts back the values from SetUp right after the run, so each case starts from the same
    // environment whatever the one before it changed.
    setenv("PARLEVO_UPDATER_TEST_PUBLIC_KEY", public_key_.c_str(), 1);
    setenv("PARLEVO_UPDATER_TEST_CA_FILE", ca.c_str(), 1);
    unsetenv("PARLEVO_UPDATER_TEST_DEADLINE_MS");
    unsetenv("PARLEVO_UPDATER_TEST_INSTALL_DEADLINE_MS");
    unsetenv("MSIEXEC_EXIT");
    unsetenv("MSIEXEC_SLEEP");

    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.want), std::string::npos) << run.err;
    EXPECT_EQ(msi_requests_.load(), c.msi_requests);
    EXPECT_EQ(fs::exists(dir_ / "record.txt"), c.installer_ran);
    EXPECT_TRUE(DownloadDirEntries().empty());
    // Without --verbose a failure prints its one line and nothing else.
    if (c.flags.empty() && c.exit_code != 0) {
      // The first newline must also be the last character, which means exactly one line. Empty
      // output would satisfy this too, as both sides wrap to the same value, but the text check
      // above rules it out for these cases.
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    }
  }
}

}  // namespace
}  // namespace parlevo
