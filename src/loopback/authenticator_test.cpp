/*
 * Drives Authenticator with requests that are really signed and a clock the test moves by hand, so
 * that time limits are checked without waiting. A request is signed first and altered afterwards,
 * so its signature still covers the original. Checks stop at the first failure, and the expected
 * error text shows which one decided. The nonce count and repeated nonces show what the
 * authenticator kept from earlier requests.
 */
#include "loopback/authenticator.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "loopback/sign.hpp"

namespace parlevo::loopback {
namespace {

using std::chrono::seconds;

const std::string kSecret(32, 'k');
// The quarter second puts the server clock off the whole second that the timestamp header carries:
// the header says 1800000000 while the clock reads 250 ms more.
const TimePoint kNow = FromUnixSeconds(1800000000) + std::chrono::milliseconds(250);

// A request signed as a well-behaved client signs it.
Request Signed(std::string method, std::string path, std::string body, std::string nonce,
               TimePoint ts = kNow) {
  Request r{.method = std::move(method), .path = std::move(path), .body = std::move(body)};
  // From here the fields of r are read, since the parameters they came from have been moved out.
  r.headers = {{std::string(kTimestampHeader), std::to_string(UnixSeconds(ts))},
               {std::string(kNonceHeader), nonce},
               {std::string(kSignatureHeader), Sign(kSecret, r.method, r.path, nonce, ts, r.body)}};
  return r;
}

// Overwrites a header that is present, whatever the case of its name; a missing one is not added.
void SetHeader(Request& r, std::string_view name, std::string value) {
  for (auto& [k, v] : r.headers)
    if (HeaderNameEqual(k, name)) v = std::move(value);
}

// The clock lambda holds this object's address and reads `now` at each call, so assigning `now`
// moves the authenticator's time. The limit of 64 makes a 65-byte body the smallest one refused.
struct Clocked {
  TimePoint now = kNow;
  Authenticator auth{kSecret, [this] { return now; }, 64};
};

// Each case breaks one thing; the first failing step must decide the text.
TEST(AuthenticatorTest, RefusesWithTheFirstFailingStepsText) {
  struct Case {
    const char* name;
    std::function<void(Request&)> breakit;
    const char* want;
  };
  // The two huge timestamps fail at different steps: 99999999999999999999 does not fit in int64
  // and fails to parse, while 9000000000000000000 fits but lies beyond the 2^33 second bound.
  const Case cases[] = {
      {"no nonce", [](Request& r) { std::erase_if(r.headers, [](auto& h) { return h.first == kNonceHeader; }); },
       "loopback: missing auth headers"},
      {"empty signature", [](Request& r) { SetHeader(r, kSignatureHeader, ""); }, "loopback: missing auth headers"},
      {"headers looked up case-insensitively, bad timestamp",
       [](Request& r) {
         // Swaps the first ten characters of each name for ten lower-case ones. If the lookup
         // missed any of the three, the text would be about missing headers instead.
         for (auto& h : r.headers) h.first = "x-parlevo-" + h.first.substr(10);
         SetHeader(r, kTimestampHeader, "12x");
       },
       "loopback: timestamp invalid"},
      {"timestamp with spaces", [](Request& r) { SetHeader(r, kTimestampHeader, " 1800000000"); },
       "loopback: timestamp invalid"},
      {"timestamp overflows int64", [](Request& r) { SetHeader(r, kTimestampHeader, "99999999999999999999"); },
       "loopback: timestamp invalid"},
      {"timestamp far future", [](Request& r) { SetHeader(r, kTimestampHeader, "9000000000000000000"); },
       "loopback: timestamp outside allowed skew"},
      {"skew checked before the body", [](Request& r) {
         // Zero parses but means 1970, and the 100-byte body is over the limit too, so the text
         // tells which check ran first.
         SetHeader(r, kTimestampHeader, "0");
         r.body = std::string(100, 'x');
       },
       "loopback: timestamp outside allowed skew"},
      {"body over the limit before the signature", [](Request& r) {
         r.body = std::string(65, 'x');
         SetHeader(r, kSignatureHeader, "bad");
       },
       "loopback: read body: request body too large"},
      {"body the server could not read", [](Request& r) { r.body_error = Error("unexpected EOF"); },
       "loopback: read body: unexpected EOF"},
      {"upper-case signature",
       [](Request& r) {
         std::string s = r.Header(kSignatureHeader);
         // The cast matters because std::toupper is undefined for negative values other than EOF,
         // which a plain char may hold.
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         SetHeader(r, kSignatureHeader, s);
       },
       "loopback: signature mismatch"},
      {"one body byte changed", [](Request& r) { r.body[0] = '['; }, "loopback: signature mismatch"},
      {"another method", [](Request& r) { r.method = "PUT"; }, "loopback: signature mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own nonce memory, as all of them use the nonce "n1".
    Clocked clk;
    Request r = Signed("POST", "/api/send-message", R"({"a":1})", "n1");
    c.breakit(r);
    Status st = clk.auth.authenticate(r);
    // Stops the whole test on an unexpected success, since st would then hold no error to read
    // below.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // The nonce is stored as the last step, so a refusal at any earlier one must leave nothing
    // behind.
    EXPECT_EQ(clk.auth.RememberedNonces(), 0u);
  }
}

TEST(AuthenticatorTest, BodyErrorsKeepTheirCause) {
  Clocked clk;
  Request r = Signed("POST", "/x", std::string(65, 'x'), "n1");
  Status st = clk.auth.authenticate(r);
  ASSERT_FALSE(st);
  // The size error is wrapped as a read error, and both must be recognisable so that a caller can
  // tell an oversized body from a failed read.
  EXPECT_TRUE(Is(st.error(), kErrReadBody));
  EXPECT_TRUE(Is(st.error(), kErrBodyTooLarge));
}

TEST(AuthenticatorTest, SkewBoundsAreInclusiveAtFullPrecision) {
  struct Case {
    const char* name;
    TimePoint server_now;
    bool ok;
  };
  // The request carries whole second 1800000000; the server's clock moves around it.
  const TimePoint ts = FromUnixSeconds(1800000000);
  // At exactly 300 s the oldest allowed time equals the timestamp and passes. One nanosecond more
  // is refused, which a comparison in whole seconds would miss.
  const Case cases[] = {
      {"299 s behind", ts + seconds(299), true},
      {"299 s ahead", ts - seconds(299), true},
      {"exactly 300 s", ts + seconds(300), true},
      {"300 s and a nanosecond", ts + seconds(300) + std::chrono::nanoseconds(1), false},
      {"301 s behind", ts + seconds(301), false},
      {"301 s ahead", ts - seconds(301), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clocked clk;
    clk.now = c.server_now;
    Status st = clk.auth.authenticate(Signed("GET", "/api/health", "", "n", ts));
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "loopback: timestamp outside allowed skew");
    }
  }
}

TEST(AuthenticatorTest, NonceReplayRefusedUntilForgotten) {
  Clocked clk;
  Request first = Signed("GET", "/api/status", "", "nonce-1");
  ASSERT_TRUE(clk.auth.authenticate(first));
  Status again = clk.auth.authenticate(first);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "loopback: nonce replay detected");

  // Six minutes on, the same request is too old before the memory is asked.
  clk.now = kNow + std::chrono::minutes(6);
  EXPECT_EQ(clk.auth.authenticate(first).error().message(), "loopback: timestamp outside allowed skew");

  // Fourteen minutes on, a freshly signed request reusing the nonce is still a replay.
  clk.now = kNow + std::chrono::minutes(14);
  // This refusal must not renew the stored time: if it did, the nonce would be only 61 s old in
  // the last step and refused again.
  EXPECT_EQ(clk.auth.authenticate(Signed("GET", "/api/status", "", "nonce-1", clk.now)).error().message(),
            "loopback: nonce replay detected");

  // Past fifteen minutes it has been pruned, and the memory holds only what is young.
  clk.now = kNow + std::chrono::minutes(15) + seconds(1);
  // The cutoff is now kNow plus 1 s, just after the stored kNow, so the old entry goes and the
  // nonce is accepted anew.
  EXPECT_TRUE(clk.auth.authenticate(Signed("GET", "/api/status", "", "nonce-1", clk.now)));
  EXPECT_EQ(clk.auth.RememberedNonces(), 1u);
}

TEST(AuthenticatorTest, MiddlewareAnswers401AndSkipsTheHandler) {
  Clocked clk;
  int calls = 0;
  // The handler refers to clk.auth and calls, which are declared before it and so outlive it.
  Handler h = clk.auth.Middleware([&](Request& req, Response& res) {
    ++calls;
    res.Set(200, "text/plain", req.body);
  });
  Request bad = Signed("POST", "/x", "{}", "n1");
  // Changed after signing, so the body's digest no longer matches the signed one.
  bad.body = "{ }";
  Response res;
  h(bad, res);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "loopback: signature mismatch\n");
  EXPECT_EQ(res.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(calls, 0);

  // The nonce of the refused request is still free.
  Request good = Signed("POST", "/x", "{}", "n1");
  Response ok;
  h(good, ok);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{}");
  EXPECT_EQ(calls, 1);
}

TEST(AuthenticatorTest, ZeroMaxBodyMeansOneMebibyte) {
  // With no limit given, max_body is 0 and 1048576 bytes applies: a body of that size passes, one
  // byte more fails.
  Authenticator auth(kSecret, [] { return kNow; });
  EXPECT_TRUE(auth.authenticate(Signed("POST", "/x", std::string(1 << 20, 'a'), "a")));
  EXPECT_EQ(auth.authenticate(Signed("POST", "/x", std::string((1 << 20) + 1, 'a'), "b")).error().message(),
            "loopback: read body: request body too large");
}

}  // namespace
}  // namespace parlevo::loopback
