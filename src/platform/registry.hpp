// The registry: hives of keys (paths separated by backslashes, case-insensitive) holding named
// string and number values, with the 64-bit and 32-bit views of a 64-bit Windows.
//
// On POSIX each hive is one JSON file in RegistryDir(), replaced atomically under an exclusive
// file lock on every write, so separate processes see each other's values. Like the machine hive
// on Windows, the machine file is readable by every local user and writable only by its owner;
// the user file is private to its user.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/errors.hpp"

namespace parlevo::platform {

enum class Hive {
  kLocalMachine,  // HKEY_LOCAL_MACHINE
  kCurrentUser,   // HKEY_CURRENT_USER
  // HKEY_CLASSES_ROOT: Software\Classes of the user hive merged over that of the machine hive.
  // Reads look in the user's first; writes go to the hive that holds the key; new keys are made
  // in the machine hive.
  kClassesRoot,
};

// Which registry a path names. kDefault is the process's own: 64-bit here. In the 32-bit view
// SOFTWARE\X of the machine hive is SOFTWARE\WOW6432Node\X, and Software\Classes\X of either
// hive is Software\Classes\WOW6432Node\X, as on Windows.
enum class View { kDefault, k64, k32 };

enum class Access { kRead, kReadWrite };

// Registry value types, numbered as Windows numbers them.
enum class ValueType : uint32_t { kString = 1 /* REG_SZ */, kDword = 4 /* REG_DWORD */, kQword = 11 /* REG_QWORD */ };

struct RegistryValue {
  std::string name;
  ValueType type = ValueType::kString;
  std::string text;     // kString
  uint64_t number = 0;  // kDword, kQword
};

// "HKEY_LOCAL_MACHINE" and so on.
std::string_view HiveName(Hive hive);

// An open key. Closed on destruction; move-only. Every read sees the registry as it is at that
// moment (other processes' writes included), like a Windows key handle.
// Missing keys and values fail with ErrNotFound, writes without the right with ErrAccessDenied,
// reads of another type with ErrUnexpectedType, use after the key was deleted with ErrKeyDeleted.
// THREAD-SAFETY: one handle is not shared between threads; separate handles are independent.
class RegistryKey {
 public:
  static Result<RegistryKey> Open(Hive hive, std::string_view path, Access access, View view = View::kDefault);
  // Opens path, creating it and any missing parents; *created tells whether the key was new.
  static Result<RegistryKey> Create(Hive hive, std::string_view path, Access access, View view = View::kDefault,
                                    bool* created = nullptr);

  RegistryKey(RegistryKey&&) noexcept;
  RegistryKey& operator=(RegistryKey&&) noexcept;
  ~RegistryKey();
  void Close();

  // The empty name is the key's default value.
  Result<RegistryValue> GetValue(std::string_view name) const;
  Result<std::string> GetString(std::string_view name) const;  // REG_SZ only
  Result<uint64_t> GetInteger(std::string_view name) const;    // REG_DWORD or REG_QWORD
  Status SetString(std::string_view name, std::string_view value);
  Status SetDword(std::string_view name, uint32_t value);
  Status SetQword(std::string_view name, uint64_t value);
  Status DeleteValue(std::string_view name);

  // Names of the direct sub-keys, sorted case-insensitively; of the values, in creation order.
  Result<std::vector<std::string>> SubKeyNames() const;
  Result<std::vector<std::string>> ValueNames() const;

  struct Impl;

 private:
  explicit RegistryKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Deletes a key that has no sub-keys (one with sub-keys fails with ErrAccessDenied).
Status DeleteRegistryKey(Hive hive, std::string_view path, View view = View::kDefault);

// POSIX only: the folder of the hive files. PARLEVO_REGISTRY_DIR when set; else /etc/parlevox for
// root and $XDG_CONFIG_HOME/parlevox (default ~/.config/parlevox) for other users, except that
// another user reads the machine hive from /etc/parlevox whenever a root service wrote one there
// (and, as on Windows, may not change it).
std::string RegistryDir();

// Where the registry is read from, for messages: "registry folder <dir>" on POSIX, "the Windows
// registry" on Windows.
std::string RegistryPlace();

}  // namespace parlevo::platform
