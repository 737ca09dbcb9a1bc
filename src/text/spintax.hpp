// Spintax: "{a|b|c}" groups resolved to one alternative chosen at random.
#pragma once

#include <string>
#include <string_view>

namespace parlevo::text {

// One left-to-right pass over the innermost brace groups: a group holding "|" becomes one of its
// parts (chosen uniformly by the process-wide generator; parts may be empty), any other group stays
// as it is. An outer group of a nested pair is therefore left in braces. Linear in the input.
std::string ParseSpintax(std::string_view text);

}  // namespace parlevo::text
