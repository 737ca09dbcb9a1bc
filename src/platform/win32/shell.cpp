/*
 * Opens a file or address, or runs a program elevated, through the Windows shell, joining the
 * parameters into one quoted command line.
 */
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
// Our ShellExecute, not the Win32 macro of the same name.
#undef ShellExecute

#include "platform/shell.hpp"
#include "platform/win32/wide.hpp"

namespace parlevo::platform {
namespace {

using win32::QuoteArg;

}  // namespace

Status ShellExecute(ShellVerb verb, std::string_view file, const std::vector<std::string>& params) {
  std::wstring wfile = win32::Widen(file), wparams;
  for (const std::string& p : params) {
    if (!wparams.empty()) wparams.push_back(L' ');
    wparams += QuoteArg(win32::Widen(p));
  }
  const wchar_t* wverb = verb == ShellVerb::kRunAs ? L"runas" : L"open";
  int show = verb == ShellVerb::kRunAs ? SW_HIDE : SW_SHOWNORMAL;
  HINSTANCE r = ::ShellExecuteW(nullptr, wverb, wfile.c_str(), wparams.empty() ? nullptr : wparams.c_str(), nullptr, show);
  // The returned HINSTANCE is really a number, and only values above 32 mean success. The shell
  // reports a declined elevation prompt as a failure too.
  if (reinterpret_cast<INT_PTR>(r) <= 32) return Fail(win32::LastError());
  return Ok();
}

Status OpenURL(std::string_view url) { return ShellExecute(ShellVerb::kOpen, url); }

}  // namespace parlevo::platform
#endif  // _WIN32
