/*
 * Checks recipient normalisation and display against tables of inputs and expected results.
 */
#include "outbox/recipient.hpp"

#include <gtest/gtest.h>

namespace parlevo::outbox {
namespace {

// The first four rows write one number in four ways and want a single string, while 12345 shows
// that a short number gets no country code.
TEST(RecipientTest, NormalizeRecipientGivesOneCanonicalForm) {
  struct Case {
    const char* in;
    const char* want;
  } const cases[] = {
      {"+91 98765-43210", "919876543210"},
      {"098765 43210", "919876543210"},
      {"0091 9876543210", "919876543210"},
      {"9876543210", "919876543210"},
      {"12345", "12345"},
      {"abc", ""},
      {"", ""},
      {"1 (415) 555-0100", "14155550100"},  // 11 digits not starting with 0 stay as they are
      {"00 1 415 555 0100", "14155550100"},
      {"+91 \xE0\xA5\xAF\xE0\xA5\xAE 98765 43210", "919876543210"},  // non-ASCII digits are dropped
      {" \t919876543210@s.whatsapp.net \n", "919876543210@s.whatsapp.net"},
      {"\xC2\xA0" "1203630@g.us\xE3\x80\x80", "1203630@g.us"},  // Unicode blanks around an address
      {" 91 98765@x ", "91 98765@x"},                            // an address keeps its inside
  };
  for (const Case& c : cases) {
    // Names the input in a failure message, since all rows share one EXPECT_EQ.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeRecipient(c.in), c.want);
  }
}

// The row that already has a plus guards against a doubled sign, and the empty row against a lone
// one.
TEST(RecipientTest, DisplayRecipientShowsTheNumberWithAPlus) {
  struct Case {
    const char* in;
    const char* want;
  } const cases[] = {
      {"919876543210", "+919876543210"},
      {"919876543210@s.whatsapp.net", "+919876543210"},
      {"+919876543210", "+919876543210"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DisplayRecipient(c.in), c.want);
  }
}

}  // namespace
}  // namespace parlevo::outbox
