// Whole-file reads and atomic replacement.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace parlevo {

Result<std::string> ReadFile(const std::string& path);
// Writes data to a temporary file in the same folder, flushes it to disk and renames it over path,
// so readers see either the old or the new content, never a mix.
Status WriteFileAtomic(const std::string& path, std::string_view data, int mode = 0644);

}  // namespace parlevo
