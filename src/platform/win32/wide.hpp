// UTF-8 <-> UTF-16 conversion and Windows error texts for the Win32 implementations.
#pragma once
#ifdef _WIN32
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/errors.hpp"

namespace parlevo::platform::win32 {

// Converts strings between UTF-8 and the UTF-16 that Win32 calls take, quotes command-line
// arguments and turns Windows error codes into Error values. Both converters call the API twice,
// first to measure and then to fill a string of that size; because the length is passed
// explicitly, no terminator is counted. Empty input returns early, since the API rejects a length
// of zero. System error texts pass through Narrow, so callers get UTF-8.
inline std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One command-line argument quoted by the rules CommandLineToArgvW reads back.
inline std::wstring QuoteArg(const std::wstring& a) {
  // An empty argument must still be quoted, or it would vanish from the command line.
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : a) {
    // Backslashes are held back because their meaning depends on whether a quote follows the run.
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Two backslashes before a quote become five: four that read back as two, and one that escapes
    // the quote.
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

inline std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// The system's text for a Windows error code, tagged with our sentinel where one exists.
inline parlevo::Error ErrorFromCode(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND: return parlevo::Error(ErrNotFound);
    case ERROR_ACCESS_DENIED: return parlevo::Error(ErrAccessDenied);
    case ERROR_KEY_DELETED: return parlevo::Error(ErrKeyDeleted);
    case ERROR_ALREADY_EXISTS: return parlevo::Error(ErrAlreadyExists);
    case ERROR_SERVICE_DOES_NOT_EXIST: return parlevo::Error(ErrServiceNotInstalled);
    // Windows' own text, which Wine words differently.
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
      return parlevo::Error("The service process could not connect to the service controller.");
    default: break;
  }
  wchar_t* buf = nullptr;
  // The system allocates the buffer, hence the LocalFree below. Inserts are ignored because no
  // arguments are supplied for placeholders in the text.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text = n > 0 ? Narrow(std::wstring_view(buf, n)) : "Windows error " + std::to_string(code);
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return parlevo::Error(text);
}

// Call this right after the failing function, as another Win32 call may overwrite the thread's
// error code.
inline parlevo::Error LastError() { return ErrorFromCode(::GetLastError()); }

}  // namespace parlevo::platform::win32
#endif  // _WIN32
