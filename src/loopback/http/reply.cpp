/*
 * Turns request bodies into typed fields or a JSON value, and writes JSON replies. Both decoders
 * start with ReadFirstValue, which checks the read error, cuts the body to the limit and parses
 * one value. decodeJSON then looks up each member among the caller's fields and lets Bind check
 * its type and store it, while decodeJSONValue hands the parsed value back. Failures go through
 * Invalid, so callers see one prefix whatever the cause. Nothing is kept between calls; the
 * results live in the caller's destinations.
 */
#include "loopback/http/reply.hpp"

#include <sstream>

namespace parlevo::loopback {
namespace {

constexpr std::string_view kInvalidJSON = "invalid json";

Error Invalid(const Error& cause) { return Wrap(cause, kInvalidJSON); }

// Parse errors of the JSON library start with "[json.exception.parse_error.101] "; the tag
// means nothing to a caller.
std::string ParseErrorText(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

bool OnlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Reads the first JSON value of the body and nothing after it.
Result<json::Json> ReadFirstValue(const Request& req) {
  // This comes before any parsing because a partly read body may still begin with a complete
  // value, which would then be accepted.
  if (req.body_error) return Fail(Invalid(*req.body_error));
  std::string_view body = req.body;
  // Only the kept part is parsed. A value still open at the cut fails, but one that is complete
  // before it decodes even when the body runs on past the limit.
  if (body.size() > kMaxRequestBody) body = body.substr(0, kMaxRequestBody);
  // A blank body gets the fixed text "EOF" here instead of the parser's longer message.
  if (OnlySpace(body)) return Fail(Invalid(Error("EOF")));
  json::Json v;
  try {
    // Stream extraction parses one value and leaves the rest of the input unread.
    std::istringstream in{std::string(body)};
    in >> v;
  } catch (const std::exception& e) {
    return Fail(Invalid(Error(ParseErrorText(e.what()))));
  }
  return v;
}

const char* TypeName(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::string: return "string";
    case json::Json::value_t::boolean: return "bool";
    case json::Json::value_t::number_integer:
    case json::Json::value_t::number_unsigned:
    case json::Json::value_t::number_float: return "number";
    case json::Json::value_t::array: return "array";
    case json::Json::value_t::object: return "object";
    default: return "null";
  }
}

Error TypeError(const json::Json& v, std::string_view key, std::string_view want) {
  return Error("json: cannot unmarshal " + std::string(TypeName(v)) + " into field " + std::string(key) +
               " of type " + std::string(want));
}

// The type held in f.dest picks the overload, so the destination alone decides which JSON types
// are accepted. The visitor's references are used only during this call.
Status Bind(const Field& f, const json::Json& v) {
  struct Visitor {
    const Field& f;
    const json::Json& v;
    Status operator()(std::string* d) const {
      if (!v.is_string()) return Fail(TypeError(v, f.key, "string"));
      *d = v.get<std::string>();
      return Ok();
    }
    Status operator()(int64_t* d) const {
      if (v.is_number_integer()) {
        // The library keeps non-negative integers as unsigned. Without this check
        // 9223372036854775808, one above INT64_MAX, would turn negative in the conversion. A value
        // such as 1.0 is a float and is refused below.
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
          return Fail(TypeError(v, f.key, "int64"));
        *d = v.get<int64_t>();
        return Ok();
      }
      return Fail(TypeError(v, f.key, "int64"));
    }
    Status operator()(double* d) const {
      if (!v.is_number()) return Fail(TypeError(v, f.key, "float64"));
      *d = v.get<double>();
      return Ok();
    }
    Status operator()(bool* d) const {
      if (!v.is_boolean()) return Fail(TypeError(v, f.key, "bool"));
      *d = v.get<bool>();
      return Ok();
    }
    Status operator()(std::optional<std::string>* d) const {
      // The optional overloads reuse the plain ones through a local, so the destination becomes
      // engaged only once the value has passed its check.
      std::string s;
      RETURN_IF_ERROR((*this)(&s));
      *d = std::move(s);
      return Ok();
    }
    Status operator()(std::optional<int64_t>* d) const {
      int64_t x = 0;
      RETURN_IF_ERROR((*this)(&x));
      *d = x;
      return Ok();
    }
    Status operator()(std::optional<bool>* d) const {
      bool b = false;
      RETURN_IF_ERROR((*this)(&b));
      *d = b;
      return Ok();
    }
    Status operator()(std::vector<std::string>* d) const {
      if (!v.is_array()) return Fail(TypeError(v, f.key, "[]string"));
      // Elements are gathered aside so that a bad one leaves the destination as it was: ["a",1]
      // fails on the number and "a" is not stored.
      std::vector<std::string> out;
      for (const auto& e : v) {
        if (!e.is_string()) return Fail(TypeError(e, f.key, "string"));
        out.push_back(e.get<std::string>());
      }
      *d = std::move(out);
      return Ok();
    }
    Status operator()(json::Json* d) const {
      *d = v;
      return Ok();
    }
    Status operator()(const Field::Custom& fn) const { return fn(v); }
  };
  return std::visit(Visitor{f, v}, f.dest);
}

}  // namespace

void writeJSON(Response& res, int status, const json::Json& value) {
  res.Set(status, "application/json", json::Encode(value) + "\n");
}

void writeJSON(Response& res, int status, const json::Ordered& value) {
  res.Set(status, "application/json", json::Encode(value) + "\n");
}

void writeError(Response& res, int status, std::string_view message) {
  json::Ordered v = json::Ordered::object();
  v["success"] = false;
  v["error"] = std::string(message);
  writeJSON(res, status, v);
}

// Members are stored as they are visited, so a failure can leave earlier fields already changed.
// Callers should use the record only after success.
Status decodeJSON(const Request& req, std::initializer_list<Field> fields) {
  ASSIGN_OR_RETURN(json::Json v, ReadFirstValue(req));
  // A body of just null counts as an object with no members: it succeeds and changes nothing.
  if (v.is_null()) return Ok();
  if (!v.is_object())
    return Fail(Invalid(Error("json: cannot unmarshal " + std::string(TypeName(v)) + " into object")));
  for (const auto& [key, member] : v.items()) {
    const Field* field = nullptr;
    for (const Field& f : fields)
      if (f.key == key) field = &f;
    // The key is checked before the null test, so an unknown key is refused even when its value is
    // null.
    if (!field) return Fail(Invalid(Error("json: unknown field \"" + key + "\"")));
    if (member.is_null()) continue;
    Status st = Bind(*field, member);
    if (!st) return Fail(Invalid(st.error()));
  }
  return Ok();
}

Result<json::Json> decodeJSONValue(const Request& req, std::initializer_list<std::string_view> allowed) {
  ASSIGN_OR_RETURN(json::Json v, ReadFirstValue(req));
  // With no allowed keys the value is returned whatever its type, so the caller must check for an
  // object itself.
  if (allowed.size() > 0) {
    Status st = json::CheckKnownKeys(v, allowed);
    if (!st) return Fail(Invalid(st.error()));
  }
  return v;
}

}  // namespace parlevo::loopback
