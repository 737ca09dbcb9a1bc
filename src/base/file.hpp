// Whole-file reads and atomic replacement.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace parlevo {

// Paths are UTF-8 text throughout the program. A std::filesystem::path made from a plain
// std::string reads it in the Windows ANSI code page, which garbles names in Devanagari and
// other scripts; these two convert as UTF-8 on every host.
std::filesystem::path U8Path(std::string_view utf8);
std::string PathText(const std::filesystem::path& p);

Result<std::string> ReadFile(const std::string& path);
// Writes data to a temporary file in the same folder, flushes it to disk and renames it over path,
// so readers see either the old or the new content, never a mix.
Status WriteFileAtomic(const std::string& path, std::string_view data, int mode = 0644);

}  // namespace parlevo
