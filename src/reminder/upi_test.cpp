/*
 * Pins down the exact text of UPI links, the shape of a UPI ID, the choice of payee and the checks
 * on the related settings. Links are tested twice: against a literal string, and by reading them
 * back with Query, which undoes the percent-encoding independently of the code that wrote it. The
 * payee and settings tests change one Config step by step, so the order of their lines matters.
 */
#include "reminder/upi.hpp"

#include <gtest/gtest.h>

#include <map>

#include "reminder/config.hpp"

namespace parlevo::reminder {
namespace {

// A link's query read back the way a UPI app reads it: "&"-separated key=value pairs, each value
// percent-decoded as UTF-8.
std::vector<std::pair<std::string, std::string>> Query(const std::string& link) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string q = link.substr(link.find('?') + 1);
  // Splitting happens before decoding, so an encoded "&" (%26) inside a value does not end the
  // pair. The bound is <= so that an empty last piece after a trailing "&" is still visited.
  for (size_t i = 0; i <= q.size();) {
    size_t amp = q.find('&', i);
    std::string kv = q.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
    std::string key = kv.substr(0, kv.find('=')), raw = kv.substr(kv.find('=') + 1), value;
    for (size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '%') {
        // The two hex digits after "%" form one byte, and k then skips them. A letter of three
        // bytes, such as %E0%A4%B0, is put together over three rounds.
        value += static_cast<char>(std::stoi(raw.substr(k + 1, 2), nullptr, 16));
        k += 2;
      } else {
        value += raw[k];
      }
    }
    out.emplace_back(key, value);
    if (amp == std::string::npos) break;
    i = amp + 1;
  }
  return out;
}

TEST(UPITest, LinkTextFollowsTheDeepLinkRules) {
  const std::string hindi = "\u0930\u093E\u092E \u091F\u094D\u0930\u0947\u0921\u0930\u094D\u0938";  // राम ट्रेडर्स
  const std::string hindi_enc =
      "%E0%A4%B0%E0%A4%BE%E0%A4%AE%20%E0%A4%9F%E0%A5%8D%E0%A4%B0%E0%A5%87%E0%A4%A1%E0%A4%B0%E0%A5%8D%E0%A4%B8";
  struct Case {
    UPIPayee payee;
    double amount;
    std::string note;
    std::string want;
  };
  // The last three amounts stand for nothing to pay. 0.004 is above zero but rounds to 0 paise, so
  // it gives no link either.
  const Case cases[] = {
      {{"acme.traders@okhdfcbank", "Acme Traders"}, 12500, StatementNote("Acme Traders", "15 Dec 2026"),
       "upi://pay?pa=acme.traders@okhdfcbank&pn=Acme%20Traders&am=12500.00&cu=INR"
       "&tn=Acme%20Traders%20dues%2C%20statement%20of%2015%20Dec%202026"},
      // Paise kept exactly; sums that float arithmetic leaves a hair off are rounded to the paisa.
      {{"sharma-sons_1@ybl", "Sharma & Sons"}, 1234.5, "", "upi://pay?pa=sharma-sons_1@ybl&pn=Sharma%20%26%20Sons&am=1234.50&cu=INR"},
      {{"ab@upi", "A"}, 0.1 + 0.2, "", "upi://pay?pa=ab@upi&pn=A&am=0.30&cu=INR"},
      {{"ab@upi", "A"}, 99.999, "", "upi://pay?pa=ab@upi&pn=A&am=100.00&cu=INR"},
      {{"ab@upi", "A"}, 1001234.07, "", "upi://pay?pa=ab@upi&pn=A&am=1001234.07&cu=INR"},
      // "+", "/" and brackets are encoded: a "+" would read as a space in some apps.
      {{"ab@upi", "M/s. Gupta+Co (Delhi)"}, 10, "", "upi://pay?pa=ab@upi&pn=M%2Fs.%20Gupta%2BCo%20%28Delhi%29&am=10.00&cu=INR"},
      // A Hindi company name travels as percent-encoded UTF-8.
      {{"ram@sbi", hindi}, 560.25, StatementNote(hindi, "05 Jan 2027"),
       "upi://pay?pa=ram@sbi&pn=" + hindi_enc + "&am=560.25&cu=INR&tn=" + hindi_enc +
           "%20dues%2C%20statement%20of%2005%20Jan%202027"},
      // Nothing to pay: no link at all.
      {{"ab@upi", "A"}, 0, "x", ""},
      {{"ab@upi", "A"}, 0.004, "x", ""},
      {{"ab@upi", "A"}, -50, "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string got = UPILink(c.payee, c.amount, c.note);
    EXPECT_EQ(got, c.want);
    if (got.empty()) continue;
    // Only URI characters; the values read back to what was given.
    for (char ch : got) EXPECT_TRUE(ch > 0x20 && ch < 0x7F && ch != '+' && ch != ' ') << got;
    // pa, pn, am and cu are in every link, in that order, and tn follows only when there is a
    // note. The amount at q[2] is covered by the comparison with want.
    auto q = Query(got);
    ASSERT_GE(q.size(), 4u);
    EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"pa", c.payee.Address}));
    EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"pn", c.payee.Name}));
    EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"cu", "INR"}));
    if (!c.note.empty()) {
      // These notes are shorter than 80 characters and have no outer spaces, so neither the cut
      // nor the trimming changes them.
      EXPECT_EQ(q.back(), (std::pair<std::string, std::string>{"tn", c.note}));
    }
  }
  // A long note is cut to 80 characters, never inside a letter.
  std::string long_note;
  for (int i = 0; i < 50; ++i) long_note += "\u0930";
  long_note += std::string(50, 'a');
  auto q = Query(UPILink({"ab@upi", "A"}, 1, long_note));
  // The first 80 characters are 50 letters of three bytes each and 30 times "a", which makes 180
  // bytes. A cut at 80 bytes would end inside the 27th letter.
  EXPECT_EQ(q.back().second, std::string(long_note, 0, 50 * 3 + 30));
}

TEST(UPITest, UPIIDShape) {
  for (const char* good : {"acme@okhdfcbank", "9876543210@ybl", "a.b-c_d@upi", "AB@paytm"}) {
    EXPECT_TRUE(CheckUPIID(good)) << good;
  }
  // Each entry breaks one rule: a one-letter name or handle, a second "@", a handle that starts
  // with a digit or contains a dot. With "acme@ybl&pn=x", a second parameter would otherwise get
  // into the link. The last name is long enough in bytes, but its bytes are not ASCII letters.
  for (const char* bad : {"", "acme", "@ybl", "a@ybl", "acme@", "acme@@ybl", "acme@y", "acme@1bank", "ac me@ybl",
                          "acme@ybl.com", "acme@ybl&pn=x", "\u0930\u0930@ybl"}) {
    auto st = CheckUPIID(bad);
    ASSERT_FALSE(st) << bad;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(st.error().message().rfind("upi_id must look like name@bank", 0), 0u) << st.error().message();
  }
}

TEST(UPITest, PayeePerCompany) {
  Config c;
  EXPECT_FALSE(PayeeFor(c, "Acme"));  // off until a UPI ID is set
  c.UPIID = "shop@ybl";
  EXPECT_EQ(PayeeFor(c, "Acme")->Name, "Acme");  // the company's name by default
  c.UPIPayeeName = "Acme Group";
  // Gamma is listed without a UPI ID of its own, which must count as not being listed.
  c.UPIByCompany = {{.Company = "Beta Traders", .UPIID = "beta@sbi"}, {.Company = "Gamma", .UPIID = ""}};
  EXPECT_EQ(PayeeFor(c, "Acme")->Address, "shop@ybl");
  EXPECT_EQ(PayeeFor(c, "Acme")->Name, "Acme Group");
  EXPECT_EQ(PayeeFor(c, "Beta Traders")->Address, "beta@sbi");
  // Beta has no payee name of its own and gets its company name, not the business-wide "Acme
  // Group": address and name come from the same entry.
  EXPECT_EQ(PayeeFor(c, "Beta Traders")->Name, "Beta Traders");
  EXPECT_EQ(PayeeFor(c, "Gamma")->Address, "shop@ybl");
  // Without the business-wide ID only companies with their own ID keep a payee, so Acme loses its
  // one and Beta does not.
  c.UPIID.clear();
  EXPECT_FALSE(PayeeFor(c, "Acme"));
  EXPECT_EQ(PayeeFor(c, "Beta Traders")->Address, "beta@sbi");
}

TEST(UPITest, SettingsAreChecked) {
  Config c = DefaultConfig();
  EXPECT_TRUE(CheckCollections(c));
  c.UPIID = "shop at ybl";
  EXPECT_FALSE(CheckCollections(c));
  c.UPIID = "shop@ybl";
  // Both IDs are well formed, so the repeated company is the only thing to refuse.
  c.UPIByCompany = {{.Company = "Beta", .UPIID = "beta@sbi"}, {.Company = "Beta", .UPIID = "b2@sbi"}};
  EXPECT_EQ(CheckCollections(c).error().message(), "upi_by_company: Beta is listed twice");
  c.UPIByCompany = {{.Company = "Beta", .UPIID = "beta"}};
  // The message names the company where CheckUPIID's default wording says "upi_id", so the user
  // can tell which entry to correct.
  EXPECT_EQ(CheckCollections(c).error().message().rfind("the UPI ID of Beta must look like", 0), 0u);
  // The malformed entry has to go first; 31, one above the upper limit, is then the only wrong
  // setting left.
  c.UPIByCompany.clear();
  c.PreDueDays = 31;
  EXPECT_EQ(CheckCollections(c).error().message(), "pre_due_days must be a whole number from 0 to 30, not 31");
}

}  // namespace
}  // namespace parlevo::reminder
