// Which files a document path stands for: a folder's files, the page files of one document, or
// the path itself. The sender and the spoke's forwarder must agree on this, so both use it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parlevo::whatsapp {

// Never fails. In order of preference:
// - a directory (or the path without its extension naming one): its files, skipping
//   subdirectories and names starting with ".", sorted case-insensitively;
// - a file name "<stem> Pg ...": every page file of that stem in its folder (any case), when there
//   are more than one;
// - more than one sibling named "<stem> pg ..." (any case) or "<stem>_..." with exactly the same
//   extension: those siblings (the given file itself is not added), sorted case-insensitively;
// - otherwise the trimmed path alone (it need not exist yet). A blank path gives no files.
// Both "\" and "/" separate path elements.
std::vector<std::string> resolveFiles(std::string_view path);

}  // namespace parlevo::whatsapp
