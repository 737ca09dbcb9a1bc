// JSON helpers on nlohmann/json shared by every module that writes or reads JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace parlevo::json {

using Json = nlohmann::json;          // objects keep keys sorted (maps)
using Ordered = nlohmann::ordered_json;  // objects keep insertion order (records)

// Compact text with <, > and & escaped as \u003c, \u003e, \u0026 (safe to embed in HTML).
std::string Encode(const Json& v);
std::string Encode(const Ordered& v);
// Two-space indented text (files of the data directory), same escaping, no trailing newline.
std::string EncodeIndent(const Json& v);
std::string EncodeIndent(const Ordered& v);

// Parses exactly one JSON value; errors carry the parser's reason.
Result<Json> Parse(std::string_view text);
Result<Ordered> ParseOrdered(std::string_view text);

// Refuses keys of obj outside `allowed`: `json: unknown field "x"`. Non-objects pass.
Status CheckKnownKeys(const Json& obj, std::initializer_list<std::string_view> allowed);

// Reads an optional member with a type check; absent or null leaves *out unchanged.
// Errors read "json: cannot unmarshal <type> into field <key> of type <want>".
Status GetString(const Json& obj, std::string_view key, std::string* out);
Status GetInt(const Json& obj, std::string_view key, int64_t* out);
Status GetBool(const Json& obj, std::string_view key, bool* out);
Status GetTime(const Json& obj, std::string_view key, TimePoint* out);

}  // namespace parlevo::json
