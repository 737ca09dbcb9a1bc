/*
 * Checks the exact texts and bytes that callers of the JSON helpers depend on. The decoding tests
 * build a Request in memory, bind fields or ask for the raw value, and compare the stored values
 * or the whole error message. The writing tests fill a Response and compare its body byte for
 * byte, so key order, escaping and the final line feed all count. No server is involved.
 */
#include "loopback/http/reply.hpp"

#include <gtest/gtest.h>

namespace parlevo::loopback {
namespace {

struct SendMessage {
  std::string recipient;
  std::string message;
  std::string idempotency_key;
};

// The record comes from the caller, so a test can fill it beforehand and see which members
// decoding leaves alone.
Status DecodeSend(const std::string& body, SendMessage* r) {
  Request req{.method = "POST", .path = "/api/send-message", .body = body};
  return decodeJSON(req, {{"recipient", &r->recipient},
                          {"message", &r->message},
                          {"idempotency_key", &r->idempotency_key}});
}

TEST(DecodeJSONTest, RefusesBadBodiesWithInvalidJSONPrefix) {
  struct Case {
    const char* name;
    std::string body;
    const char* want;  // the whole error text
  };
  // The key and punctuation add 14 bytes to the limit's worth of letters. The cut therefore
  // removes the closing quote and brace, leaving a string that never ends.
  const std::string near_limit = R"({"message":")" + std::string(kMaxRequestBody, 'a') + R"("})";
  const Case cases[] = {
      {"empty body", "", "invalid json: EOF"},
      {"only spaces", "  \n", "invalid json: EOF"},
      {"malformed", R"({"recipient": )",
       "invalid json: parse error at line 1, column 15: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {"extra key named", R"({"recipient":"919876543210","priority":1})", "invalid json: json: unknown field \"priority\""},
      {"wrong type", R"({"recipient":919876543210})",
       "invalid json: json: cannot unmarshal number into field recipient of type string"},
      {"not an object", R"(["a"])", "invalid json: json: cannot unmarshal array into object"},
      {"over 1 MiB is cut and fails", near_limit, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMessage r;
    Status st = DecodeSend(c.body, &r);
    ASSERT_FALSE(st);
    // The over-limit case has no expected text, so only the prefix is checked and the parser's
    // wording stays free.
    if (c.want) {
      EXPECT_EQ(st.error().message(), c.want);
    } else {
      EXPECT_TRUE(st.error().message().starts_with("invalid json: ")) << st.error().message();
    }
  }
}

TEST(DecodeJSONTest, ReadsOnlyTheFirstValueAndLeavesAbsentFieldsAlone) {
  SendMessage r{.idempotency_key = "kept"};
  // The null key must not clear "kept", and the broken text after the first object must not cause
  // an error.
  ASSERT_TRUE(DecodeSend(R"({"recipient":"91 98765","message":"hi <b>","idempotency_key":null} trailing {garbage)", &r));
  EXPECT_EQ(r.recipient, "91 98765");
  EXPECT_EQ(r.message, "hi <b>");
  EXPECT_EQ(r.idempotency_key, "kept");
}

TEST(DecodeJSONTest, OptionalAndCustomFields) {
  // Both are bound but only "on" is sent, which shows that an absent key leaves an optional empty
  // rather than false.
  std::optional<bool> on, off;
  int64_t n = 0;
  std::vector<std::string> tags;
  std::string nested_seen;
  Request req{.body = R"({"on":true,"n":7,"tags":["a","b"],"nested":{"x":1}})"};
  ASSERT_TRUE(decodeJSON(req, {{"on", &on},
                               {"off", &off},
                               {"n", &n},
                               {"tags", &tags},
                               {"nested", Field::Custom([&](const json::Json& v) -> Status {
                                  nested_seen = v.dump();
                                  return Ok();
                                })}}));
  EXPECT_EQ(on, true);
  EXPECT_FALSE(off.has_value());
  EXPECT_EQ(n, 7);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(nested_seen, R"({"x":1})");

  // 1.5 is a JSON number but not an integer, so an int64 destination refuses it instead of
  // rounding.
  Request bad{.body = R"({"n":1.5})"};
  EXPECT_EQ(decodeJSON(bad, {{"n", &n}}).error().message(),
            "invalid json: json: cannot unmarshal number into field n of type int64");
}

TEST(DecodeJSONTest, BodyTheServerCouldNotReadIsInvalid) {
  // "{" would fail to parse as well. Expecting the server's text proves that the read error is
  // reported first.
  Request req{.body = "{", .body_error = Error("request body too large")};
  auto v = decodeJSONValue(req, {});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "invalid json: request body too large");
  Request extra{.body = R"({"a":1,"b":2})"};
  EXPECT_EQ(decodeJSONValue(extra, {"a"}).error().message(), "invalid json: json: unknown field \"b\"");
}

TEST(WriteJSONTest, EscapesHTMLAndEndsWithLineFeed) {
  Response res;
  json::Ordered v = json::Ordered::object();
  // The keys go in against alphabetical order, so the expected body shows that Ordered keeps
  // insertion order. The Json value below shows the opposite.
  v["zeta"] = "<b>Tom & Jerry</b>";
  v["alpha"] = 1;
  writeJSON(res, 201, v);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"zeta\":\"\\u003cb\\u003eTom \\u0026 Jerry\\u003c/b\\u003e\",\"alpha\":1}\n");

  Response sorted;
  writeJSON(sorted, 200, json::Json{{"b", 1}, {"a", 2}});
  EXPECT_EQ(sorted.body, "{\"a\":2,\"b\":1}\n");
}

TEST(WriteJSONTest, ErrorReplyKeepsKeyOrder) {
  Response res;
  // Sorted keys would put "error" before "success", so this comparison also guards the use of an
  // ordered object.
  writeError(res, 400, "recipient is required");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"success\":false,\"error\":\"recipient is required\"}\n");
}

}  // namespace
}  // namespace parlevo::loopback
