// What a signing client adds to one request: the three headers over the target's decoded path
// (its query is not signed), a fresh nonce and the current whole second.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "loopback/http.hpp"

namespace parlevo::loopback {

// The decoded path of a request target ("/api/x%20y?z=1" → "/api/x y"). Errors:
// "invalid target: ..." when target is not an origin-form path.
Result<std::string> TargetPath(std::string_view target);

// The timestamp, nonce and signature headers for sending body to target with method, signed
// with secret at now. nonce_bytes random bytes become the nonce's hex digits (the tray uses 8,
// a spoke 16); failure of the random source: "nonce: ...".
Result<HeaderList> SignedHeaders(std::string_view secret, std::string_view method, std::string_view target,
                                 std::string_view body, TimePoint now, size_t nonce_bytes = 8);

}  // namespace parlevo::loopback
