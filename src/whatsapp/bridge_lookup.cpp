// Where the bridge's runtime and script are: the installed layout first, then the build's.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/host.hpp"
#include "whatsapp/bridge_library.hpp"

namespace parlevo::whatsapp {

namespace fs = std::filesystem;

std::string FindNode() {
  if (const char* env = std::getenv("PARLEVO_NODE"); env && *env) return env;
  const std::string name = std::string("node") + platform::kExecutableSuffix;
  std::error_code ec;
  // The installer ships a runtime beside the service on Windows; it wins over whatever PATH has.
  if (platform::kIsWindows) {
    if (auto exe = platform::ExecutablePath()) {
      fs::path bundled = fs::path(*exe).parent_path() / name;
      if (platform::IsExecutableFile(bundled.string())) return bundled.string();
    }
  }
#ifdef PARLEVO_PINNED_NODE
  // The build's pinned runtime, for a system whose own node is too old for the bridge.
  if (platform::IsExecutableFile(PARLEVO_PINNED_NODE)) return PARLEVO_PINNED_NODE;
#endif
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t cut = rest.find(platform::kPathListSeparator);
    std::string_view dir = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (dir.empty()) continue;  // an empty entry would mean the working directory: never trusted
    fs::path candidate = fs::path(dir) / name;
    if (candidate.is_absolute() && platform::IsExecutableFile(candidate.string())) return candidate.string();
  }
  return "";
}

std::string FindBridgeScript() {
  std::error_code ec;
  if (auto exe = platform::ExecutablePath()) {
    fs::path installed = fs::path(*exe).parent_path() / "wa-bridge" / "src" / "bridge.mjs";
    if (fs::is_regular_file(installed, ec)) return installed.string();
  }
#ifdef PARLEVO_BRIDGE_SOURCE_DIR
  fs::path source = fs::path(PARLEVO_BRIDGE_SOURCE_DIR) / "src" / "bridge.mjs";
  if (fs::is_regular_file(source, ec)) return source.string();
#endif
  return "";
}

}  // namespace parlevo::whatsapp
