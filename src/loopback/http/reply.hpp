// JSON replies and request reading shared by every API handler: one media type, one escaping,
// one error shape, and one strict way to read a request body.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "loopback/http.hpp"

namespace parlevo::loopback {

// Request bodies are read up to this many bytes; a longer one is cut and so fails to decode.
inline constexpr size_t kMaxRequestBody = 1 << 20;

// Sets Content-Type "application/json" and the status, and writes the value with <, > and &
// escaped as \u003c, \u003e, \u0026, then a line feed. Json objects come out with sorted keys,
// Ordered ones in insertion order (records).
void writeJSON(Response& res, int status, const json::Json& value);
void writeJSON(Response& res, int status, const json::Ordered& value);
// The error reply {"success":false,"error":message}.
void writeError(Response& res, int status, std::string_view message);

// One member of a request record: its JSON key and where its value goes. A key that is absent
// or null leaves the destination unchanged; std::optional destinations tell "absent" from
// "given". `custom` receives the raw member for nested shapes and may refuse it.
struct Field {
  using Custom = std::function<Status(const json::Json&)>;
  using Dest = std::variant<std::string*, int64_t*, double*, bool*, std::optional<std::string>*,
                            std::optional<int64_t>*, std::optional<bool>*, std::vector<std::string>*,
                            json::Json*, Custom>;
  std::string_view key;
  Dest dest;
};

// Reads one JSON object from the body into the fields. Keys not among the fields, values of the
// wrong type, an empty or malformed body, and a body cut at kMaxRequestBody are refused with
// "invalid json: %w". Anything after the first JSON value is ignored.
//
//   sendMessageRequest r;
//   if (Status st = decodeJSON(req, {{"recipient", &r.recipient}, {"message", &r.message}}); !st)
//     return writeError(res, 400, st.error().message());
Status decodeJSON(const Request& req, std::initializer_list<Field> fields);

// The same reading rules, returning the parsed value. Object keys outside `allowed` are refused;
// an empty `allowed` accepts any keys. For bodies whose shape does not fit Field bindings.
Result<json::Json> decodeJSONValue(const Request& req, std::initializer_list<std::string_view> allowed);

}  // namespace parlevo::loopback
