// Comparing release versions such as "1.0.32" and "v1.0.33-beta".
#pragma once

#include <string_view>

namespace parlevo::tray {

// 1 when a is newer than b, -1 when older, 0 when equal. One leading "v" is ignored; parts are
// split at "." and compared by the first run of digits in each ("32-beta" counts 32). A missing
// part, or one without any digit (so also an empty version), counts 0. Never fails.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace parlevo::tray
