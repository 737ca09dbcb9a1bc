/*
 * Wraps nlohmann/json so that exceptions from parsing become failed results and written text can
 * be embedded in HTML. Output goes through one shared dump step, whose finished text then has its
 * angle brackets and ampersands escaped. On the way in, the typed readers each look up one member
 * of a parsed object and leave the caller's variable alone when that member is absent or null, so
 * a default set beforehand survives.
 */
#include "base/json.hpp"

#include <cmath>
#include <cstdint>

namespace parlevo::json {
namespace {

// Escapes the three HTML-significant characters; in JSON text they can only occur inside strings.
std::string EscapeHTML(std::string s) {
  // Counting first lets text without these characters return without a rebuild. An escape is six
  // bytes in place of one, hence five extra: "a&b" grows from 3 to 8 bytes.
  size_t extra = 0;
  for (char c : s)
    if (c == '<' || c == '>' || c == '&') ++extra;
  if (extra == 0) return s;
  std::string out;
  out.reserve(s.size() + extra * 5);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

template <typename J>
std::string Dump(const J& v, int indent) {
  // Invalid UTF-8 is replaced rather than thrown on: replies and files must always be written.
  return EscapeHTML(v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

Error TypeError(const Json& v, std::string_view key, const char* want) {
  return Error(std::string("json: cannot unmarshal ") + TypeName(v) + " into field " + std::string(key) +
               " of type " + want);
}

}  // namespace

std::string Encode(const Json& v) { return Dump(v, -1); }
std::string Encode(const Ordered& v) { return Dump(v, -1); }
std::string EncodeIndent(const Json& v) { return Dump(v, 2); }
std::string EncodeIndent(const Ordered& v) { return Dump(v, 2); }

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

Result<Ordered> ParseOrdered(std::string_view text) {
  try {
    return Ordered::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

// Stops at the first key that is not allowed and looks at the top level only, so nested objects
// need a call of their own.
Status CheckKnownKeys(const Json& obj, std::initializer_list<std::string_view> allowed) {
  if (!obj.is_object()) return Ok();
  for (const auto& [k, v] : obj.items()) {
    bool ok = false;
    for (auto a : allowed)
      if (a == k) ok = true;
    if (!ok) return Fail("json: unknown field \"" + k + "\"");
  }
  return Ok();
}

// find also returns end() when obj is not an object, so such a value reads as if the member were
// absent.
Status GetString(const Json& obj, std::string_view key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(TypeError(*it, key, "string"));
  *out = it->get<std::string>();
  return Ok();
}

Status GetInt(const Json& obj, std::string_view key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  // Must come before is_number_integer, which is true for unsigned values too: 9223372036854775808
  // would then wrap to a negative int64. Here it falls through to the type error at the end.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      *out = static_cast<int64_t>(it->get<uint64_t>());
      return Ok();
    }
  } else if (it->is_number_integer()) {
    *out = it->get<int64_t>();
    return Ok();
  } else if (it->is_number_float()) {
    // Only whole numbers within int64's range convert; casting any other double is undefined.
    constexpr double kTwo63 = 9223372036854775808.0;
    double d = it->get<double>();
    // The upper bound is exclusive because 2^63 is one more than INT64_MAX, while -2^63 itself
    // fits. So 3.0 is stored as 3, and 3.5 or 1e19 gives the type error.
    if (d >= -kTwo63 && d < kTwo63 && d == std::trunc(d)) {
      *out = static_cast<int64_t>(d);
      return Ok();
    }
  }
  return Fail(TypeError(*it, key, "int64"));
}

Status GetBool(const Json& obj, std::string_view key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Fail(TypeError(*it, key, "bool"));
  *out = it->get<bool>();
  return Ok();
}

Status GetTime(const Json& obj, std::string_view key, TimePoint* out) {
  std::string s;
  RETURN_IF_ERROR(GetString(obj, key, &s));
  // An empty string counts as absent and leaves *out unchanged.
  if (s.empty()) return Ok();
  ASSIGN_OR_RETURN(*out, ParseRFC3339(s));
  return Ok();
}

}  // namespace parlevo::json
