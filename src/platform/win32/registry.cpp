// The registry through the Win32 API; HKEY_CLASSES_ROOT is merged by Windows itself.
//
// PARLEVO_REGISTRY_KEY, when set, names a key under HKEY_CURRENT_USER that stands in for the
// whole registry, each hive being its sub-key of the hive's name: tests set it so that programs
// running side by side never meet in the machine's keys. There the 32-bit view is the
// WOW6432Node path that Windows would use, and HKEY_CLASSES_ROOT is the user's Software\Classes
// key where that exists, else the machine's.
#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/env.hpp"
#include "platform/registry.hpp"
#include "platform/win32/wide.hpp"

namespace parlevo::platform {
namespace {

// Maps a hive to its predefined root handle. Such handles are always open and are never closed by
// this code.
HKEY Root(Hive h) {
  switch (h) {
    case Hive::kLocalMachine: return HKEY_LOCAL_MACHINE;
    case Hive::kCurrentUser: return HKEY_CURRENT_USER;
    case Hive::kClassesRoot: return HKEY_CLASSES_ROOT;
  }
  return HKEY_LOCAL_MACHINE;
}

REGSAM Sam(Access a) { return a == Access::kRead ? KEY_READ : (KEY_READ | KEY_WRITE); }

// Windows' own text, which Wine words differently.
constexpr Sentinel kErrInvalidParameter{"The parameter is incorrect."};

// Registry calls return their error code directly, so GetLastError plays no part. A bad parameter
// becomes the same sentinel that WidenStrict and SplitPath give, and callers see one error for bad
// input whoever noticed it.
Status Check(LSTATUS rc) {
  if (rc == ERROR_SUCCESS) return Ok();
  if (rc == ERROR_INVALID_PARAMETER) return Fail(Error(kErrInvalidParameter));
  return Fail(win32::ErrorFromCode(static_cast<DWORD>(rc)));
}

// UTF-16 of text that must be UTF-8: kErrInvalidParameter otherwise, as the POSIX registry says,
// rather than a stored replacement character.
Result<std::wstring> WidenStrict(std::string_view s) {
  // MultiByteToWideChar treats a zero length as an error, so empty text must leave before it.
  if (s.empty()) return std::wstring();
  // The first call only measures. With MB_ERR_INVALID_CHARS a broken sequence gives 0 instead of a
  // replacement character. The length is explicit, so n counts no terminator: the two bytes of "é"
  // give n = 1.
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return Fail(Error(kErrInvalidParameter));
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Folds ASCII letters only ('A' is 65, plus 32 gives 97, 'a'); other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// Cuts a path at its backslashes: "a\b" gives {a, b} and an empty path gives no parts, meaning the
// hive itself. A leading, trailing or doubled backslash makes an empty segment and is refused.
Result<std::vector<std::string>> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty()) return Fail(Error(kErrInvalidParameter));
    out.emplace_back(seg);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Where the 32-bit view puts a path of the stand-in's machine (or user) hive, as Windows does.
std::vector<std::string> MapView(bool machine, std::vector<std::string> p, View view) {
  // Only paths under Software differ between the views; the other views and paths pass unchanged.
  if (view != View::k32 || p.empty() || !EqualFold(p[0], "software")) return p;
  auto insert_at = [&](size_t i) {
    // A path that already names the node is left alone, so it is never inserted twice.
    if (p.size() > i && EqualFold(p[i], "WOW6432Node")) return;
    p.insert(p.begin() + static_cast<ptrdiff_t>(i), "WOW6432Node");
  };
  if (p.size() >= 2 && EqualFold(p[1], "classes")) {
    // In both hives the node goes below Classes: Software\Classes\X becomes
    // Software\Classes\WOW6432Node\X, while Software\Classes itself stays as it is.
    if (p.size() >= 3) insert_at(2);
  } else if (machine) {
    // Other machine paths get it right after Software: Software\X becomes Software\WOW6432Node\X.
    // The same path in the user hive is shared by both views and stays.
    insert_at(1);
  }
  return p;
}

std::wstring Join(const std::string& base, const std::vector<std::string>& parts) {
  std::string out = base;
  for (const std::string& p : parts) out += "\\" + p;
  return win32::Widen(out);
}

// A key's place: the root handle, the path below it and the view flags.
struct Place {
  HKEY root = nullptr;
  std::wstring path;
  REGSAM view = 0;
};

Result<Place> Locate(Hive hive, std::string_view path, View view) {
  ASSIGN_OR_RETURN(std::vector<std::string> parts, SplitPath(path));
  std::optional<std::string> stand_in = Getenv("PARLEVO_REGISTRY_KEY");
  if (!stand_in || stand_in->empty()) {
    REGSAM sam = view == View::k64 ? KEY_WOW64_64KEY : view == View::k32 ? KEY_WOW64_32KEY : 0;
    return Place{Root(hive), win32::Widen(path), sam};
  }
  const std::string machine = *stand_in + "\\HKEY_LOCAL_MACHINE";
  const std::string user = *stand_in + "\\HKEY_CURRENT_USER";
  switch (hive) {
    case Hive::kLocalMachine: return Place{HKEY_CURRENT_USER, Join(machine, MapView(true, parts, view))};
    case Hive::kCurrentUser: return Place{HKEY_CURRENT_USER, Join(user, MapView(false, parts, view))};
    case Hive::kClassesRoot: {
      std::vector<std::string> full{"Software", "Classes"};
      full.insert(full.end(), parts.begin(), parts.end());
      // For path "X" in the 32-bit view this is the user hive's Software\Classes\WOW6432Node\X.
      // The probe below tests that whole path, not just the Classes key.
      Place users{HKEY_CURRENT_USER, Join(user, MapView(false, full, view))};
      HKEY probe = nullptr;
      if (::RegOpenKeyExW(HKEY_CURRENT_USER, users.path.c_str(), 0, KEY_READ, &probe) == ERROR_SUCCESS) {
        ::RegCloseKey(probe);
        return users;
      }
      // Any failure to open the user's key leads here, so a class key that is in neither hive is
      // created in the machine's.
      return Place{HKEY_CURRENT_USER, Join(machine, MapView(true, full, view))};
    }
  }
  return Fail(Error(kErrInvalidParameter));
}

}  // namespace

// Owns the open key. Open and Create make it before their call, so the handle has an owner as soon
// as Windows writes it.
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
// The moves and the destructor are defined here, below Impl, because unique_ptr needs the complete
// type to delete it.
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;
// Closes the key before the object goes away; a second call does nothing. The methods below use
// impl_ directly, so none may be called after Close or on a moved-from object.
void RegistryKey::Close() { impl_.reset(); }

Result<RegistryKey> RegistryKey::Open(Hive hive, std::string_view path, Access access, View view) {
  ASSIGN_OR_RETURN(Place at, Locate(hive, path, view));
  auto impl = std::make_unique<Impl>();
  RETURN_IF_ERROR(Check(::RegOpenKeyExW(at.root, at.path.c_str(), 0, Sam(access) | at.view, &impl->key)));
  return RegistryKey(std::move(impl));
}

// Opens the key if it exists and otherwise makes it, with any missing parents. The created flag is
// written only on success, and may be null.
Result<RegistryKey> RegistryKey::Create(Hive hive, std::string_view path, Access access, View view, bool* created) {
  ASSIGN_OR_RETURN(Place at, Locate(hive, path, view));
  auto impl = std::make_unique<Impl>();
  DWORD disposition = 0;
  RETURN_IF_ERROR(Check(::RegCreateKeyExW(at.root, at.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                          Sam(access) | at.view, nullptr, &impl->key, &disposition)));
  if (created) *created = disposition == REG_CREATED_NEW_KEY;
  return RegistryKey(std::move(impl));
}

Result<RegistryValue> RegistryKey::GetValue(std::string_view name) const {
  const std::wstring wname = win32::Widen(name);
  DWORD type = 0, size = 0;
  // With no buffer the call reports just the type and size; the second one fetches the data.
  RETURN_IF_ERROR(Check(::RegQueryValueExW(impl_->key, wname.c_str(), nullptr, &type, nullptr, &size)));
  // One zeroed wchar_t more than the data, so the buffer is not empty even for a value of size 0.
  std::vector<BYTE> buf(size + sizeof(wchar_t));
  RETURN_IF_ERROR(Check(::RegQueryValueExW(impl_->key, wname.c_str(), nullptr, &type, buf.data(), &size)));
  RegistryValue v{.name = std::string(name)};
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      // The length comes from the byte count, since stored text may or may not end in a NUL. "ab"
      // with its terminator has size 6, hence 3 units, and the loop trims it to 2. Variables such
      // as %PATH% in a REG_EXPAND_SZ stay unexpanded.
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
      // Binary data, string lists and other types have no form in RegistryValue here.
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
  // GetValue yields only strings, dwords and qwords, so what is not a string is a number; a dword
  // comes back widened.
  if (v.type == ValueType::kString) return Fail(Error(ErrUnexpectedType));
  return v.number;
}

Status RegistryKey::SetString(std::string_view name, std::string_view value) {
  ASSIGN_OR_RETURN(std::wstring w, WidenStrict(value));
  // The size is in bytes and includes the terminator: "ab" is stored as (2 + 1) * 2 = 6.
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
  // A key name has at most 255 characters, plus the NUL.
  wchar_t buf[256];
  for (DWORD i = 0;; ++i) {
    // The call replaces len with the length of the name it found, so it must be reset to the full
    // buffer each round.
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
  // Value names may reach 16383 characters plus the NUL, hence 32 KB of stack. The key's default
  // value appears as an empty name.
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
  ASSIGN_OR_RETURN(Place at, Locate(hive, path, view));
  // RegDeleteKeyExW takes a view flag as its access argument, so the 64-bit one stands for no
  // choice. It deletes just this key, and fails while the key has sub-keys.
  REGSAM sam = at.view != 0 ? at.view : KEY_WOW64_64KEY;
  return Check(::RegDeleteKeyExW(at.root, at.path.c_str(), sam, 0));
}

}  // namespace parlevo::platform
#endif  // _WIN32
