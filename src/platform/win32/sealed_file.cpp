// The admin-only folder is a protected access list (Administrators and SYSTEM, inherited by the
// files); the file's handle shares nothing while it is written, and only reading once sealed.
#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <filesystem>

#include "base/random.hpp"
#include "platform/sealed_file.hpp"
#include "platform/win32/wide.hpp"

namespace parlevo::platform {

// Owns both the open handle and the file on disk: when the SealedFile goes, the file is deleted
// with it.
struct SealedFile::Impl {
  std::string path;
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Impl() {
    // The handle goes first, because it does not share deletion and DeleteFileW would fail while
    // it is open.
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    if (!path.empty()) ::DeleteFileW(win32::Widen(path).c_str());
  }
};

namespace {

// Owner Administrators; the list is protected from the parent's entries (P) and gives full access
// to SYSTEM and Administrators, passed on to files and sub-folders (OICI).
constexpr wchar_t kAdminOnlySddl[] = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

Error Annotate(std::string_view what, const std::string& path, Error err) {
  return Wrap(std::move(err), std::string(what) + " " + path);
}

// Volume serial and 64-bit file index together identify a file whatever its name, so another file
// put at the same path compares as different.
bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

// Makes dir, or takes over an existing one that passes the checks below. Only the last folder gets
// the restricted list; missing parents are created with ordinary inherited rights.
Status MakeAdminOnlyDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(win32::Widen(dir)).parent_path();
  // CreateDirectoryW makes a single level, so the parents must exist first. Parents already there
  // are no error.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) return Fail("mkdir " + win32::Narrow(parent.wstring()) + ": " + ec.message());

  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminOnlySddl, SDDL_REVISION_1, &sd, nullptr))
    return Fail(win32::LastError());
  SECURITY_ATTRIBUTES sa{.nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = sd, .bInheritHandle = FALSE};
  std::wstring wdir = win32::Widen(dir);
  // The list is given at creation, so a new folder never exists with wider rights, not even
  // briefly.
  BOOL created = ::CreateDirectoryW(wdir.c_str(), &sa);
  // The code is read at once, before another call can overwrite it.
  DWORD code = created ? ERROR_SUCCESS : ::GetLastError();
  // From here failures are kept in result instead of returned, so that every path reaches the
  // LocalFree calls at the end.
  Status result = Ok();
  if (!created && code != ERROR_ALREADY_EXISTS) {
    result = Fail(Annotate("mkdir", dir, win32::ErrorFromCode(code)));
  } else if (!created) {
    // A folder someone else made first: it must be a real folder owned by administrators, and
    // gets our access list in place of whatever it had.
    DWORD attrs = ::GetFileAttributesW(wdir.c_str());
    // Points into cur once the owner is read, so cur is freed only after the owner check.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR cur = nullptr;
    // A junction or symbolic link is also marked as a directory; accepting one would set the list
    // on whatever folder it leads to.
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      result = Fail(Error(ErrAccessDenied, dir + " is not a folder"));
    } else if (DWORD rc = ::GetNamedSecurityInfoW(wdir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                                  nullptr, nullptr, nullptr, &cur);
               rc != ERROR_SUCCESS) {
      result = Fail(Annotate("read owner of", dir, win32::ErrorFromCode(rc)));
    } else if (!::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) && !::IsWellKnownSid(owner, WinLocalSystemSid)) {
      // An owner may always rewrite the access list, so a list of ours would not hold against a
      // foreign owner.
      result = Fail(Error(ErrAccessDenied, dir + " is not owned by administrators"));
    } else {
      // Points into sd, which therefore has to outlive the call below.
      PACL dacl = nullptr;
      BOOL present = FALSE, defaulted = FALSE;
      ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
      // Only the list is replaced and the owner stays. The PROTECTED flag cuts off entries
      // inherited from the parent.
      DWORD rc = ::SetNamedSecurityInfoW(wdir.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, dacl, nullptr);
      if (rc != ERROR_SUCCESS) result = Fail(Annotate("protect", dir, win32::ErrorFromCode(rc)));
    }
    if (cur != nullptr) ::LocalFree(cur);
  }
  ::LocalFree(sd);
  return result;
}

SealedFile::SealedFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SealedFile::SealedFile(SealedFile&&) noexcept = default;
// Assigning over a SealedFile destroys its old Impl, which closes and deletes the file it held.
SealedFile& SealedFile::operator=(SealedFile&&) noexcept = default;
SealedFile::~SealedFile() = default;

// Creates an empty file with a random name in dir, which must already exist. Without a security
// descriptor of its own the file takes the entries the folder passes on.
Result<SealedFile> SealedFile::CreateNew(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    ASSIGN_OR_RETURN(std::string rnd, random::CryptoHex(8));
    std::string path = dir + "\\" + std::string(prefix) + rnd + std::string(suffix);
    // CREATE_NEW fails on an existing name rather than opening it, and share mode 0 keeps others
    // from opening the file while it is written.
    HANDLE h = ::CreateFileW(win32::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    // Only a name collision is worth another random name; other errors would just repeat.
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS) continue;
    if (h == INVALID_HANDLE_VALUE) return Fail(Annotate("create", path, win32::LastError()));
    auto impl = std::make_unique<Impl>();
    impl->path = std::move(path);
    impl->h = h;
    return SealedFile(std::move(impl));
  }
  return Fail("create file in " + dir + ": every name taken");
}

const std::string& SealedFile::path() const { return impl_->path; }

// Appends at the handle's current position. It must come before Seal, which leaves a handle that
// can only read.
Status SealedFile::Write(std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit count, so larger data goes in pieces of at most 1 GiB; 2.5 GiB
    // takes at least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(impl_->h, data.data(), chunk, &n, nullptr)) return Fail(Annotate("write", impl_->path, win32::LastError()));
    // Advances by what was really written, so a short write goes on from where it stopped.
    data.remove_prefix(n);
  }
  return Ok();
}

Status SealedFile::Seal() {
  // A reader such as msiexec cannot open a file whose open handle may write, so the writing
  // handle gives way to one that only reads and lets others only read. The folder admits no
  // other writer in between, and the file must still be the one we wrote.
  BY_HANDLE_FILE_INFORMATION before{}, after{};
  // The identity must be taken while the writing handle still holds the file.
  if (!::GetFileInformationByHandle(impl_->h, &before)) return Fail(Annotate("stat", impl_->path, win32::LastError()));
  ::CloseHandle(impl_->h);
  // The reparse flag opens a link itself instead of following it, so a link in the file's place
  // shows up as a different file. If opening fails, h is the invalid value and the destructor
  // closes nothing, but still deletes the path.
  impl_->h = ::CreateFileW(win32::Widen(impl_->path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (impl_->h == INVALID_HANDLE_VALUE) return Fail(Annotate("reopen", impl_->path, win32::LastError()));
  if (!::GetFileInformationByHandle(impl_->h, &after)) return Fail(Annotate("stat", impl_->path, win32::LastError()));
  if (!SameFile(before, after)) return Fail(Error(ErrAccessDenied, impl_->path + " was replaced"));
  return Ok();
}

// Reads at an absolute offset, regardless of earlier reads or writes. It may return fewer bytes
// than asked; 0 for a non-empty buffer means the end of the file.
Result<size_t> SealedFile::ReadAt(uint64_t offset, std::span<char> out) {
  OVERLAPPED ov{};
  // The offset is split into two 32-bit halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(out.size(), 1u << 30));
  if (!::ReadFile(impl_->h, out.data(), want, &n, &ov)) {
    // With an OVERLAPPED, a read at or past the end fails with this code instead of succeeding
    // with 0 bytes.
    if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(Annotate("read", impl_->path, win32::LastError()));
  }
  return static_cast<size_t>(n);
}

Result<std::string> MsiexecProgram() {
  // The system folder, never PATH: this program runs elevated.
  wchar_t sys[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Fail(win32::LastError());
  // On success n counts the characters without the NUL, so the view ends exactly at the path.
  return win32::Narrow(std::wstring_view(sys, n)) + "\\msiexec.exe";
}

}  // namespace parlevo::platform
#endif  // _WIN32
