/*
 * Reads whole files and replaces them by way of a temporary file and a rename. Errors from the
 * platform layer arrive as text, where an empty string means success.
 */
#include "base/file.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/random.hpp"
#include "platform/os/os.hpp"

namespace parlevo {

std::filesystem::path U8Path(std::string_view utf8) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string PathText(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(U8Path(path), std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, int mode) {
  // A random suffix keeps two writers of one path from sharing a temporary file; the process id
  // stands in if no random bytes are available.
  auto suffix = random::CryptoHex(6);
  std::string tmp = path + ".tmp-" + (suffix ? *suffix : std::to_string(platform::os::ProcessId()));
  if (std::string err = platform::os::WriteDurable(tmp, data, mode); !err.empty()) return Fail(std::move(err));
  if (std::string err = platform::os::ReplaceFile(tmp, path); !err.empty()) {
    // Removal uses its own error code, so a failure there cannot hide the rename error that is
    // returned.
    std::error_code ec;
    std::filesystem::remove(U8Path(tmp), ec);
    return Fail("rename " + tmp + ": " + err);
  }
  // Make the rename itself durable.
  platform::os::SyncDirectory(PathText(U8Path(path).parent_path()));
  return Ok();
}

}  // namespace parlevo
