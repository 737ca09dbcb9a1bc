#include "base/file.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/random.hpp"
#include "platform/os/os.hpp"

namespace parlevo {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, int mode) {
  auto suffix = random::CryptoHex(6);
  std::string tmp = path + ".tmp-" + (suffix ? *suffix : std::to_string(platform::os::ProcessId()));
  if (std::string err = platform::os::WriteDurable(tmp, data, mode); !err.empty()) return Fail(std::move(err));
  if (std::string err = platform::os::ReplaceFile(tmp, path); !err.empty()) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return Fail("rename " + tmp + ": " + err);
  }
  // Make the rename itself durable.
  platform::os::SyncDirectory(std::filesystem::path(path).parent_path().string());
  return Ok();
}

}  // namespace parlevo
