// The file is opened without following a final link, its resolved path checked against the
// folder's, and the same handle marked for deletion: nothing can be swapped in between.
#ifdef _WIN32
#include <windows.h>

#include <cwctype>

#include "platform/files.hpp"
#include "platform/win32/wide.hpp"

namespace parlevo::platform {
namespace {

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// Returns the path with links resolved and in lower case, so that two results can be compared as
// plain text whatever case the caller typed.
Result<std::wstring> FinalPath(HANDLE h) {
  std::wstring buf(512, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return Fail(win32::LastError());
    // On success the count leaves out the terminator and is below the buffer size; otherwise it is
    // the size needed. A path of 600 characters gives 601, and the second pass has room.
    if (n < buf.size()) {
      buf.resize(n);
      for (auto& c : buf) c = static_cast<wchar_t>(std::towlower(c));
      return buf;
    }
    buf.resize(n + 1);
  }
}

}  // namespace

Status RemoveFileInside(const std::string& path, const std::string& folder) {
  Handle dir;
  // Windows opens a directory handle only with backup semantics.
  dir.h = ::CreateFileW(win32::Widen(folder).c_str(), FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir.h == INVALID_HANDLE_VALUE) return Fail(Wrap(win32::LastError(), "open " + folder));
  ASSIGN_OR_RETURN(std::wstring real_folder, FinalPath(dir.h));

  Handle file;
  // DELETE access is requested here because the disposition set at the end acts on this handle.
  // Backup semantics lets a directory open too, so the attribute check can reject it by name.
  file.h = ::CreateFileW(win32::Widen(path).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file.h == INVALID_HANDLE_VALUE) return Fail(Wrap(win32::LastError(), "open " + path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.h, &info)) return Fail(Wrap(win32::LastError(), "stat " + path));
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
    return Fail(path + " is not a regular file");
  // Links in the middle of the path were still followed when opening, so only the resolved path
  // shows where the file really is.
  ASSIGN_OR_RETURN(std::wstring real_file, FinalPath(file.h));
  if (!real_folder.empty() && real_folder.back() != L'\\') real_folder.push_back(L'\\');
  if (real_file.size() <= real_folder.size() || real_file.compare(0, real_folder.size(), real_folder) != 0)
    return Fail(path + " is outside " + folder);

  // This only marks the file; Windows removes it once its handles are closed, ours by the
  // destructor on return.
  FILE_DISPOSITION_INFO dispose{.DeleteFile = TRUE};
  if (!::SetFileInformationByHandle(file.h, FileDispositionInfo, &dispose, sizeof dispose))
    return Fail(Wrap(win32::LastError(), "remove " + path));
  return Ok();
}

}  // namespace parlevo::platform
#endif  // _WIN32
