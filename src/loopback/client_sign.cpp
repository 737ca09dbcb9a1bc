/*
 * Builds the headers that let a request pass the authenticator. The target is reduced to its
 * decoded path before signing, and the same nonce and time go into both the headers and the
 * signature.
 */
#include "loopback/client_sign.hpp"

#include <httplib.h>

#include "base/random.hpp"
#include "loopback/sign.hpp"

namespace parlevo::loopback {

Result<std::string> TargetPath(std::string_view target) {
  const std::string_view raw = target.substr(0, target.find('?'));
  // Checked before decoding, so a literal space is refused while "%20" passes and becomes one.
  if (raw.empty() || raw.front() != '/' || raw.find_first_of(" \r\n\t#") != std::string_view::npos)
    return Fail("invalid target: \"" + std::string(target) + "\" is not a path");
  // False leaves '+' as it is; only percent escapes are decoded.
  return httplib::detail::decode_url(std::string(raw), false);
}

Result<HeaderList> SignedHeaders(std::string_view secret, std::string_view method, std::string_view target,
                                 std::string_view body, TimePoint now, size_t nonce_bytes) {
  ASSIGN_OR_RETURN(std::string path, TargetPath(target));
  auto nonce = random::CryptoHex(nonce_bytes);
  if (!nonce) return Fail("nonce: " + nonce.error().message());
  return HeaderList{
      {std::string(kTimestampHeader), std::to_string(UnixSeconds(now))},
      {std::string(kNonceHeader), *nonce},
      {std::string(kSignatureHeader), Sign(secret, method, path, *nonce, now, body)},
  };
}

}  // namespace parlevo::loopback
