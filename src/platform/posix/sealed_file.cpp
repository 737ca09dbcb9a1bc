#include "platform/sealed_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/random.hpp"
#include "platform/env.hpp"
#include "platform/errors.hpp"

namespace parlevo::platform {

struct SealedFile::Impl {
  std::string path;
  int fd = -1;
  ~Impl() {
    // Unlink first: nobody can open the name again, and our descriptor stays valid until closed.
    if (!path.empty()) ::unlink(path.c_str());
    if (fd >= 0) ::close(fd);
  }
};

namespace {

Error Errno(std::string_view what, const std::string& path, int err) {
  std::string msg = std::string(what) + " " + path + ": " + std::strerror(err);
  if (err == ENOENT) return Error(ErrNotFound, msg);
  if (err == EACCES || err == EPERM) return Error(ErrAccessDenied, msg);
  return Error(msg);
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
    return SealedFile(std::move(impl));
  }
  return Fail("create file in " + dir + ": every name taken");
}

const std::string& SealedFile::path() const { return impl_->path; }

Status SealedFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(impl_->fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("write", impl_->path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status SealedFile::Seal() {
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
