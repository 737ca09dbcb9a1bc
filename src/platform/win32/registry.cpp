// The registry through the Win32 API; HKEY_CLASSES_ROOT is merged by Windows itself.
#ifdef _WIN32
#include <windows.h>

#include <algorithm>

#include "platform/registry.hpp"
#include "platform/win32/wide.hpp"

namespace parlevo::platform {
namespace {

HKEY Root(Hive h) {
  switch (h) {
    case Hive::kLocalMachine: return HKEY_LOCAL_MACHINE;
    case Hive::kCurrentUser: return HKEY_CURRENT_USER;
    case Hive::kClassesRoot: return HKEY_CLASSES_ROOT;
  }
  return HKEY_LOCAL_MACHINE;
}

REGSAM Sam(Access a, View v) {
  REGSAM sam = a == Access::kRead ? KEY_READ : (KEY_READ | KEY_WRITE);
  if (v == View::k64) sam |= KEY_WOW64_64KEY;
  if (v == View::k32) sam |= KEY_WOW64_32KEY;
  return sam;
}

Status Check(LSTATUS rc) {
  if (rc == ERROR_SUCCESS) return Ok();
  return Fail(win32::ErrorFromCode(static_cast<DWORD>(rc)));
}

}  // namespace

struct RegistryKey::Impl {
  HKEY key = nullptr;
  ~Impl() {
    if (key != nullptr) ::RegCloseKey(key);
  }
};

std::string_view HiveName(Hive hive) {
  switch (hive) {
    case Hive::kLocalMachine: return "HKEY_LOCAL_MACHINE";
    case Hive::kCurrentUser: return "HKEY_CURRENT_USER";
    case Hive::kClassesRoot: return "HKEY_CLASSES_ROOT";
  }
  return "";
}

std::string RegistryDir() { return {}; }
std::string RegistryPlace() { return "the Windows registry"; }

RegistryKey::RegistryKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;
void RegistryKey::Close() { impl_.reset(); }

Result<RegistryKey> RegistryKey::Open(Hive hive, std::string_view path, Access access, View view) {
  auto impl = std::make_unique<Impl>();
  RETURN_IF_ERROR(Check(::RegOpenKeyExW(Root(hive), win32::Widen(path).c_str(), 0, Sam(access, view), &impl->key)));
  return RegistryKey(std::move(impl));
}

Result<RegistryKey> RegistryKey::Create(Hive hive, std::string_view path, Access access, View view, bool* created) {
  auto impl = std::make_unique<Impl>();
  DWORD disposition = 0;
  RETURN_IF_ERROR(Check(::RegCreateKeyExW(Root(hive), win32::Widen(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                          Sam(access, view), nullptr, &impl->key, &disposition)));
  if (created) *created = disposition == REG_CREATED_NEW_KEY;
  return RegistryKey(std::move(impl));
}

Result<RegistryValue> RegistryKey::GetValue(std::string_view name) const {
  const std::wstring wname = win32::Widen(name);
  DWORD type = 0, size = 0;
  RETURN_IF_ERROR(Check(::RegQueryValueExW(impl_->key, wname.c_str(), nullptr, &type, nullptr, &size)));
  std::vector<BYTE> buf(size + sizeof(wchar_t));
  RETURN_IF_ERROR(Check(::RegQueryValueExW(impl_->key, wname.c_str(), nullptr, &type, buf.data(), &size)));
  RegistryValue v{.name = std::string(name)};
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::wstring_view w(reinterpret_cast<const wchar_t*>(buf.data()), size / sizeof(wchar_t));
      while (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
      v.type = ValueType::kString;
      v.text = win32::Narrow(w);
      return v;
    }
    case REG_DWORD:
      v.type = ValueType::kDword;
      v.number = *reinterpret_cast<const DWORD*>(buf.data());
      return v;
    case REG_QWORD:
      v.type = ValueType::kQword;
      v.number = *reinterpret_cast<const ULONGLONG*>(buf.data());
      return v;
    default:
      return Fail(Error(ErrUnexpectedType));
  }
}

Result<std::string> RegistryKey::GetString(std::string_view name) const {
  ASSIGN_OR_RETURN(RegistryValue v, GetValue(name));
  if (v.type != ValueType::kString) return Fail(Error(ErrUnexpectedType));
  return v.text;
}

Result<uint64_t> RegistryKey::GetInteger(std::string_view name) const {
  ASSIGN_OR_RETURN(RegistryValue v, GetValue(name));
  if (v.type == ValueType::kString) return Fail(Error(ErrUnexpectedType));
  return v.number;
}

Status RegistryKey::SetString(std::string_view name, std::string_view value) {
  std::wstring w = win32::Widen(value);
  return Check(::RegSetValueExW(impl_->key, win32::Widen(name).c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(w.c_str()),
                                static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t))));
}

Status RegistryKey::SetDword(std::string_view name, uint32_t value) {
  DWORD d = value;
  return Check(::RegSetValueExW(impl_->key, win32::Widen(name).c_str(), 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&d), sizeof d));
}

Status RegistryKey::SetQword(std::string_view name, uint64_t value) {
  ULONGLONG q = value;
  return Check(::RegSetValueExW(impl_->key, win32::Widen(name).c_str(), 0, REG_QWORD,
                                reinterpret_cast<const BYTE*>(&q), sizeof q));
}

Status RegistryKey::DeleteValue(std::string_view name) {
  return Check(::RegDeleteValueW(impl_->key, win32::Widen(name).c_str()));
}

Result<std::vector<std::string>> RegistryKey::SubKeyNames() const {
  std::vector<std::string> out;
  wchar_t buf[256];
  for (DWORD i = 0;; ++i) {
    DWORD len = 256;
    LSTATUS rc = ::RegEnumKeyExW(impl_->key, i, buf, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    RETURN_IF_ERROR(Check(rc));
    out.push_back(win32::Narrow(std::wstring_view(buf, len)));
  }
  return out;
}

Result<std::vector<std::string>> RegistryKey::ValueNames() const {
  std::vector<std::string> out;
  wchar_t buf[16384];
  for (DWORD i = 0;; ++i) {
    DWORD len = 16384;
    LSTATUS rc = ::RegEnumValueW(impl_->key, i, buf, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    RETURN_IF_ERROR(Check(rc));
    out.push_back(win32::Narrow(std::wstring_view(buf, len)));
  }
  return out;
}

Status DeleteRegistryKey(Hive hive, std::string_view path, View view) {
  REGSAM sam = view == View::k32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
  return Check(::RegDeleteKeyExW(Root(hive), win32::Widen(path).c_str(), sam, 0));
}

}  // namespace parlevo::platform
#endif  // _WIN32
