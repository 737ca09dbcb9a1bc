// File operations whose safety depends on how the host resolves links.
#pragma once

#include <string>

#include "base/error.hpp"

namespace parlevo::platform {

// Removes the file at path only when the file itself, with every link and junction on the way
// resolved, lies inside folder (also resolved), and the file is not itself a link. Anything else
// is refused with an error and left in place, so a link planted in a shared folder cannot steer
// the removal to another file. The check and the removal act on the same open file on Windows.
Status RemoveFileInside(const std::string& path, const std::string& folder);

}  // namespace parlevo::platform
