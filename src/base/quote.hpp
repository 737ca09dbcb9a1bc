// Text in double quotes with Go-style escapes, the way error messages name user input.
#pragma once

#include <string>
#include <string_view>

namespace parlevo {

// Printable UTF-8 stays as it is; quotes, backslashes, control and invisible characters and
// invalid bytes are escaped.
std::string Quote(std::string_view s);

}  // namespace parlevo
