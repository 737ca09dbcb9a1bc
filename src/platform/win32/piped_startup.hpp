// Startup information for a program that gets our pipes as its standard input, output and error.
#pragma once
#ifdef _WIN32
#include <windows.h>

#include <vector>

namespace parlevo::platform::win32 {

// PipedStartup hands a new program exactly its three standard handles: with the handle list, no
// other inheritable handle of the moment goes along, such as the pipe ends of a program another
// thread is starting, which could keep that program's output open after it has ended. The program
// starts without a window. Pass info() and flags() to CreateProcessW (bInheritHandles TRUE) while
// the object lives. THREAD-SAFETY: one thread.
class PipedStartup {
 public:
  PipedStartup(HANDLE in, HANDLE out, HANDLE err) : inherit_{in, out, err} {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrs_buf_.resize(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs_buf_.data());
    have_list_ = ::InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                 ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit_, sizeof inherit_,
                                             nullptr, nullptr);
    si_.StartupInfo.cb = sizeof si_;
    si_.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si_.StartupInfo.wShowWindow = SW_HIDE;
    si_.StartupInfo.hStdInput = in;
    si_.StartupInfo.hStdOutput = out;
    si_.StartupInfo.hStdError = err;
    if (have_list_) si_.lpAttributeList = attrs;
  }
  ~PipedStartup() {
    if (have_list_) ::DeleteProcThreadAttributeList(si_.lpAttributeList);
  }
  PipedStartup(const PipedStartup&) = delete;
  PipedStartup& operator=(const PipedStartup&) = delete;

  STARTUPINFOW* info() { return &si_.StartupInfo; }
  // The creation flag that makes CreateProcessW read the handle list.
  DWORD flags() const { return have_list_ ? EXTENDED_STARTUPINFO_PRESENT : 0; }

 private:
  std::vector<char> attrs_buf_;
  HANDLE inherit_[3];  // read by CreateProcessW through the attribute list
  bool have_list_ = false;
  STARTUPINFOEXW si_{};
};

}  // namespace parlevo::platform::win32
#endif
