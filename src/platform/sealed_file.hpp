// A folder that only administrators (root) can write, and a file in it that this process alone
// writes and then keeps open, so that what was checked is what another program later reads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace parlevo::platform {

// Creates dir (and missing parents) so that only administrators can create, change or delete
// files in it: on Windows a protected access list for Administrators and SYSTEM; on POSIX mode
// 0700 owned by the effective user (root when the program runs as root). An existing folder is
// given that protection when this user owns it, and refused when someone else does or when it
// is a link.
Status MakeAdminOnlyDir(const std::string& dir);

// SealedFile is one new file in an admin-only folder. It is created exclusively (never an
// existing file or link); after Seal no handle can write it any more, and on Windows the open
// handle shares nothing but reading, so the file cannot be replaced or changed until the
// SealedFile is destroyed, which closes and deletes it.
// THREAD-SAFETY: one thread at a time.
class SealedFile {
 public:
  // A new file in dir named prefix + random text + suffix.
  static Result<SealedFile> CreateNew(const std::string& dir, std::string_view prefix, std::string_view suffix);

  SealedFile(SealedFile&&) noexcept;
  SealedFile& operator=(SealedFile&&) noexcept;
  ~SealedFile();

  const std::string& path() const;
  Status Write(std::string_view data);
  // Ends writing; the file stays open for reading only.
  Status Seal();
  // Reads up to out.size() bytes at offset; 0 at the end.
  Result<size_t> ReadAt(uint64_t offset, std::span<char> out);

  struct Impl;

 private:
  explicit SealedFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The system's Windows Installer program: msiexec.exe in the system folder on Windows. Other
// hosts have none, unless a `msiexec` on PATH stands in for it; without one the error carries
// ErrNotFound and says the installer is not available on this platform.
Result<std::string> MsiexecProgram();

}  // namespace parlevo::platform
