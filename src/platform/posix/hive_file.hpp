// Internal: one registry hive as a JSON file, read whole and replaced atomically under a lock.
// The file holds nested keys with their values, names in the case they were created with:
//   {"keys": {"SOFTWARE": {"keys": {"Parlevox": {"values": {
//       "Port": {"type": "REG_DWORD", "data": 50123},
//       "Version": {"type": "REG_SZ", "data": "1.0.32"}}}}}}}
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/registry.hpp"

namespace parlevo::platform::hive {

enum class HiveFile { kMachine, kUser };

inline constexpr Sentinel kErrInvalidParameter{"The parameter is incorrect."};

// Registry names compare without regard to ASCII case, as on Windows.
bool EqualFold(std::string_view a, std::string_view b);
bool LessFold(const std::string& a, const std::string& b);

// One key of a hive, as held in memory between reading and writing the file.
struct Node {
  std::string name;
  std::vector<Node> keys;
  std::vector<RegistryValue> values;

  Node* Child(std::string_view n);
  RegistryValue* Value(std::string_view n);
};

using Path = std::vector<std::string>;
// The key at path below root, or null.
Node* Find(Node& root, const Path& path);

std::string HiveFilePath(const std::string& dir, HiveFile h);
// EACCES and its kin become ErrAccessDenied; others "what: strerror".
Error ErrnoError(int err, const std::string& what);

// The hive as stored now; a missing file is an empty hive, a damaged one an error.
Result<Node> LoadHive(const std::string& file);
// Whether this process may write the hive: the machine file belongs to whoever created it.
Status CheckWritable(const std::string& dir, HiveFile h);
// Read-modify-write under the hive's lock; change returns whether it changed anything, and only
// then is the file replaced.
Status UpdateHive(const std::string& dir, HiveFile h, const std::function<Result<bool>(Node&)>& change);

}  // namespace parlevo::platform::hive
