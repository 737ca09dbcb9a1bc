#ifdef _WIN32
#include <windows.h>

#include "platform/thread_name.hpp"
#include "platform/win32/wide.hpp"

namespace parlevo::platform {

void SetCurrentThreadName(std::string_view name) {
  // Looked up at run time: older Windows releases do not have it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto fn = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (fn) (void)fn(::GetCurrentThread(), win32::Widen(name).c_str());
}

}  // namespace parlevo::platform
#endif  // _WIN32
