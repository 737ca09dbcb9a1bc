// The updater's rule for ordering release versions. It differs on purpose from the tray's
// update notice: here a missing part sorts before 0 and a part that is not a whole number is
// compared byte by byte, so "1.0" < "1.0.0" and "1.0.32-rc1" > "1.0.32".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parlevo::updater {

// Drops one leading 'v'; an empty rest has no parts, anything else is split at every '.'.
std::vector<std::string> splitVersion(std::string_view v);

// -1, 0 or 1 as a orders before, equal to, or after b.
int cmpVersion(std::string_view a, std::string_view b);

}  // namespace parlevo::updater
