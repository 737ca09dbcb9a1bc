/*
 * Carries out the same clock, file and process requests with Win32 calls, taking UTF-8 paths and
 * returning UTF-8 error texts. Paths pass through Widen on their way in, and error codes through
 * ErrorText on their way out. DurableFile keeps its HANDLE as an integer between Create, Write and
 * Finish, with -1 meaning that nothing is open. GetLastError has to be read straight after the
 * call that failed, before another call can change it.
 */
#include <windows.h>

#include <ctime>

#include "platform/os/os.hpp"

namespace parlevo::platform::os {
namespace {

// Kept here rather than in win32/wide.hpp, which needs base: this file sits below base.
std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  // The first call only measures. The length is passed explicitly, so n counts no terminator, and
  // s need not end in one.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 as they are, since
  // no arguments are supplied for them.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text;
  if (n > 0) {
    int len = ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<size_t>(len));
    ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
  } else {
    text = "Windows error " + std::to_string(code);
  }
  // System messages end in a line break, which is trimmed so the text can sit inside a longer one.
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

CivilTime Civil(int64_t unix_seconds, bool local) {
  __time64_t tt = unix_seconds;
  struct tm tm {};
  if (local) _localtime64_s(&tm, &tt);
  else _gmtime64_s(&tm, &tt);
  long offset = 0;
  if (local) {
    // The offset in force at that moment, daylight saving included: local fields read as UTC,
    // minus the moment itself.
    struct tm copy = tm;
    // At UTC+2 the moment 0 has the local time 02:00, which read as UTC is 7200, so the offset is
    // 7200. A copy is passed because _mkgmtime64 may rewrite the fields it is given.
    offset = static_cast<long>(_mkgmtime64(&copy) - tt);
  }
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday, offset};
}

std::string WriteDurable(const std::string& path, std::string_view data, int mode) {
  std::string err;
  {
    DurableFile f;
    // Returns before the delete below, so a file that could not be opened, perhaps because another
    // program holds it, stays.
    if (err = f.Create(path, mode, true); !err.empty()) return err;
    err = f.Write(data);
    if (err.empty()) err = f.Finish();
  }  // closed before the delete, which an open handle would refuse
  if (!err.empty()) ::DeleteFileW(Widen(path).c_str());
  return err;
}

DurableFile::~DurableFile() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::string DurableFile::Create(const std::string& path, int, bool replace) {
  path_ = path;
  // Share mode 0 keeps other programs from opening the file until the handle is closed, and makes
  // this call fail while another has it open. CREATE_NEW fails on an existing file, CREATE_ALWAYS
  // empties it.
  HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, replace ? CREATE_ALWAYS : CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "open " + path + ": " + ErrorText(::GetLastError());
  handle_ = reinterpret_cast<intptr_t>(h);
  return "";
}

std::string DurableFile::Write(std::string_view data) {
  if (handle_ == -1) return "write " + path_ + ": not open";
  while (!data.empty()) {
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
    // becomes 1, 1 and 0.5.
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), chunk, &n, nullptr))
      return "write " + path_ + ": " + ErrorText(::GetLastError());
    data.remove_prefix(n);
  }
  return "";
}

std::string DurableFile::Finish() {
  if (handle_ == -1) return "sync " + path_ + ": not open";
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // Cleared before the close, so the destructor does not close the handle a second time.
  handle_ = -1;
  DWORD sync_err = ::FlushFileBuffers(h) ? 0 : ::GetLastError();
  DWORD close_err = ::CloseHandle(h) ? 0 : ::GetLastError();
  // When both calls fail, the flush error is reported, as it came first.
  if (sync_err != 0 || close_err != 0) return "sync " + path_ + ": " + ErrorText(sync_err != 0 ? sync_err : close_err);
  return "";
}

std::string SyncExisting(const std::string& path) {
  // Shared every way, so that the writer's own handle stays usable while this one flushes.
  HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // The first code means the file is missing, the second a folder on the way to it; either way
    // there is nothing to flush.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return "";
    return "sync " + path + ": " + ErrorText(err);
  }
  // FlushFileBuffers needs a handle with write access, which is why the file was opened with
  // GENERIC_WRITE although nothing is written here.
  const DWORD sync_err = ::FlushFileBuffers(h) ? 0 : ::GetLastError();
  ::CloseHandle(h);
  if (sync_err != 0) return "sync " + path + ": " + ErrorText(sync_err);
  return "";
}

std::string MoveOver(const std::string& from, const std::string& to) {
  // MOVEFILE_WRITE_THROUGH returns only once the rename is on disk.
  if (::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return "";
  return ErrorText(::GetLastError());
}

// NTFS journals the rename itself (and MoveFileEx above waited for it): nothing to do.
void SyncDirectory(const std::string&) {}

int64_t ProcessId() { return static_cast<int64_t>(::GetCurrentProcessId()); }

}  // namespace parlevo::platform::os
