#include "platform/sealed_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/random.hpp"
#include "platform/env.hpp"
#include "platform/errors.hpp"

namespace parlevo::platform {

// Packages are written once and read at most once more, so where the file system allows it they
// bypass the page cache (O_DIRECT): copying a large file into the cache costs more than hashing
// it. Direct writes need aligned memory and lengths, hence the staging buffer; the unaligned
// tail goes through the cache once direct mode is switched off.
constexpr size_t kDirectAlign = 4096;
constexpr size_t kStageSize = 1 << 20;

struct SealedFile::Impl {
  std::string path;
  int fd = -1;
  bool direct = false;
  std::unique_ptr<char, decltype(&std::free)> stage{nullptr, &std::free};
  size_t staged = 0;
  ~Impl() {
    // Unlink first: nobody can open the name again, and our descriptor stays valid until closed.
    if (!path.empty()) ::unlink(path.c_str());
    if (fd >= 0) ::close(fd);
  }
};

namespace {

Status WriteAll(int fd, const char* data, size_t size, const std::string& path);

Error Errno(std::string_view what, const std::string& path, int err) {
  std::string msg = std::string(what) + " " + path + ": " + std::strerror(err);
  if (err == ENOENT) return Error(ErrNotFound, msg);
  if (err == EACCES || err == EPERM) return Error(ErrAccessDenied, msg);
  return Error(msg);
}

Status WriteAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("write", path, errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Ok();
}

bool SetDirect(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) == 0;
}

// Writes the staged bytes: whole blocks directly, and with `all` the tail through the cache.
Status FlushStage(SealedFile::Impl& f, bool all) {
  size_t done = 0;
  if (f.direct) {
    size_t blocks = f.staged / kDirectAlign * kDirectAlign;
    while (done < blocks) {
      ssize_t n = ::write(f.fd, f.stage.get() + done, blocks - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EINVAL && SetDirect(f.fd, false)) {
        // The file system wants another alignment after all: carry on through the cache.
        f.direct = false;
        break;
      }
      if (n < 0) return Fail(Errno("write", f.path, errno));
      done += static_cast<size_t>(n);
    }
  }
  if (done < f.staged && (all || !f.direct)) {
    if (f.direct && !SetDirect(f.fd, false)) return Fail(Errno("fcntl", f.path, errno));
    f.direct = false;
    RETURN_IF_ERROR(WriteAll(f.fd, f.stage.get() + done, f.staged - done, f.path));
    done = f.staged;
  }
  std::memmove(f.stage.get(), f.stage.get() + done, f.staged - done);
  f.staged -= done;
  return Ok();
}

}  // namespace

Status MakeAdminOnlyDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) return Fail("mkdir " + parent.string() + ": " + ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Errno("mkdir", dir, errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Errno("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error(ErrAccessDenied, dir + " is not a folder"));
  if (st.st_uid != ::geteuid()) return Fail(Error(ErrAccessDenied, dir + " belongs to another user"));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Fail(Errno("chmod", dir, errno));
  return Ok();
}

SealedFile::SealedFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SealedFile::SealedFile(SealedFile&&) noexcept = default;
SealedFile& SealedFile::operator=(SealedFile&&) noexcept = default;
SealedFile::~SealedFile() = default;

Result<SealedFile> SealedFile::CreateNew(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    ASSIGN_OR_RETURN(std::string rnd, random::CryptoHex(8));
    std::string path = (std::filesystem::path(dir) / (std::string(prefix) + rnd + std::string(suffix))).string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Fail(Errno("create", path, errno));
    auto impl = std::make_unique<Impl>();
    impl->path = std::move(path);
    impl->fd = fd;
    void* stage = nullptr;
    if (::posix_memalign(&stage, kDirectAlign, kStageSize) != 0) return Fail("create " + impl->path + ": out of memory");
    impl->stage.reset(static_cast<char*>(stage));
    impl->direct = SetDirect(fd, true);
    return SealedFile(std::move(impl));
  }
  return Fail("create file in " + dir + ": every name taken");
}

const std::string& SealedFile::path() const { return impl_->path; }

Status SealedFile::Write(std::string_view data) {
  Impl& f = *impl_;
  while (!data.empty()) {
    size_t n = std::min(data.size(), kStageSize - f.staged);
    std::memcpy(f.stage.get() + f.staged, data.data(), n);
    f.staged += n;
    data.remove_prefix(n);
    if (f.staged == kStageSize) RETURN_IF_ERROR(FlushStage(f, false));
  }
  return Ok();
}

Status SealedFile::Seal() {
  RETURN_IF_ERROR(FlushStage(*impl_, true));
  // Reads (the installer's too) go through the cache again.
  if (impl_->direct && !SetDirect(impl_->fd, false)) return Fail(Errno("fcntl", impl_->path, errno));
  impl_->direct = false;
  impl_->stage.reset();
  // Read-only for the owner too: a descriptor opened for writing later would need the mode back.
  if (::fchmod(impl_->fd, 0400) != 0) return Fail(Errno("chmod", impl_->path, errno));
  return Ok();
}

Result<size_t> SealedFile::ReadAt(uint64_t offset, std::span<char> out) {
  for (;;) {
    ssize_t n = ::pread(impl_->fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("read", impl_->path, errno));
    return static_cast<size_t>(n);
  }
}

Result<std::string> MsiexecProgram() {
  std::string path_var = Getenv("PATH").value_or("");
  size_t start = 0;
  while (start <= path_var.size()) {
    size_t end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(start, end - start);
    if (!dir.empty()) {
      std::string cand = dir + "/msiexec";
      if (::access(cand.c_str(), X_OK) == 0) return cand;
    }
    start = end + 1;
  }
  return Fail(Error(ErrNotFound, "not available on this platform"));
}

}  // namespace parlevo::platform
