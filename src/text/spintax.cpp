/*
 * Resolves choice groups in one forward scan: ParseSpintax copies the text between matches, Spin
 * picks a part, and what has been written out is not scanned again.
 */
#include "text/spintax.hpp"

#include <re2/re2.h>

#include <vector>

#include "base/random.hpp"

namespace parlevo::text {
namespace {

// Byte semantics: every delimiter is ASCII, so UTF-8 text matches exactly as it would by characters,
// and invalid UTF-8 cannot make a match fail.
const RE2& InnermostGroup() {
  // Built on first use and never deleted, so the reference stays valid until the process ends.
  static const RE2* re = [] {
    RE2::Options opt;
    opt.set_encoding(RE2::Options::EncodingLatin1);
    opt.set_log_errors(false);
    return new RE2(R"(\{([^{}]+)\})", opt);
  }();
  return *re;
}

// The index runs one past the end so that the last part is closed too: "a||b" gives "a", "" and
// "b". There is at least one part, so the upper bound is never below 0.
std::string_view Spin(std::string_view inside) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= inside.size(); ++i) {
    if (i == inside.size() || inside[i] == '|') {
      parts.push_back(inside.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts[static_cast<size_t>(random::UniformInt(0, static_cast<int64_t>(parts.size()) - 1))];
}

}  // namespace

std::string ParseSpintax(std::string_view text) {
  const RE2& re = InnermostGroup();
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m[2];
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // Both matches point into text, so subtracting data pointers gives a byte offset.
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, m, 2)) {
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    std::string_view inside(m[1].data(), m[1].size());
    if (inside.find('|') != std::string_view::npos) {
      out.append(Spin(inside));
    } else {
      out.append(m[0].data(), m[0].size());
    }
    pos = start + m[0].size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace parlevo::text
