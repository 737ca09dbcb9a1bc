/*
 * Turns the body of a Tally reply into company names, ledger records or bill records. Load cleans
 * the text, parses it in place and refuses replies that are empty, broken, errors or not an
 * ENVELOPE; ForEachRecord then hands the matching elements to each parser. Ledger and bill fields
 * stay unparsed views into the tree, so the tree is handed over in Parsed::storage and the records
 * must not outlive it. Company names are copied, and their tree is dropped on return.
 */
#include "tally/reply.hpp"

#include <pugixml.hpp>

#include "base/strings.hpp"
#include "tally/tally_parse.hpp"

namespace parlevo::tally {
namespace {

// The document is parsed inside text's own buffer, so the two live and die together, and text must
// not change after parsing. Being held by shared_ptr keeps both at one address while ownership
// moves; doc, declared last, is destroyed first.
struct Tree {
  std::string text;
  pugi::xml_document doc;
};

std::string_view Trimmed(const char* s) { return TrimASCIISpace(s ? std::string_view(s) : std::string_view()); }

// A missing child gives an empty view, the same as an empty element; the text is not trimmed.
std::string_view ChildText(const pugi::xml_node& n, const char* name) { return n.child(name).text().get(); }

// NAME, then the NAME attribute, then NAME.LIST/NAME (directly or under LANGUAGENAME.LIST).
std::string_view GetName(const pugi::xml_node& n, bool name_lists) {
  if (auto v = Trimmed(n.child("NAME").text().get()); !v.empty()) return v;
  if (auto v = Trimmed(n.attribute("NAME").value()); !v.empty()) return v;
  // Bills pass false here, so one without a name of its own comes back empty.
  if (!name_lists) return {};
  auto from_list = [](const pugi::xml_node& list) -> std::string_view {
    for (auto name : list.children("NAME"))
      if (auto v = Trimmed(name.text().get()); !v.empty()) return v;
    return {};
  };
  for (auto list : n.children("NAME.LIST"))
    if (auto v = from_list(list); !v.empty()) return v;
  for (auto lang : n.children("LANGUAGENAME.LIST"))
    for (auto list : lang.children("NAME.LIST"))
      if (auto v = from_list(list); !v.empty()) return v;
  return {};
}

// With trim off the value is returned as it stands, and one made only of spaces counts as filled.
std::string_view FirstNonEmpty(std::initializer_list<std::string_view> values, bool trim) {
  for (auto v : values) {
    if (trim) v = TrimASCIISpace(v);
    if (!v.empty()) return v;
  }
  return {};
}

// A LINEERROR near the top of the reply (Tally's answer when the company is not loaded).
pugi::xml_node FindLineError(const pugi::xml_node& root) {
  // Looks at the root and three levels below it, deep enough for ENVELOPE>BODY>DATA>LINEERROR,
  // without searching the records of a long reply.
  if (std::string_view(root.name()) == "LINEERROR") return root;
  for (auto a : root.children()) {
    if (std::string_view(a.name()) == "LINEERROR") return a;
    for (auto b : a.children()) {
      if (std::string_view(b.name()) == "LINEERROR") return b;
      for (auto c : b.children())
        if (std::string_view(c.name()) == "LINEERROR") return c;
    }
  }
  return {};
}

// Parses body, which must parse to its end, and checks that it is a Tally export.
Result<std::shared_ptr<Tree>> Load(std::string body) {
  auto tree = std::make_shared<Tree>();
  tree->text = std::move(body);
  // Has to come before parsing: it may replace the whole string, and the parser is told to expect
  // UTF-8.
  NormalizeReply(tree->text);
  if (TrimASCIISpace(tree->text).empty()) return Fail("tally: empty reply (is the company open in Tally?)");
  pugi::xml_parse_result r = tree->doc.load_buffer_inplace(tree->text.data(), tree->text.size(),
                                                            pugi::parse_default, pugi::encoding_utf8);
  pugi::xml_node root = tree->doc.document_element();
  if (!r) {
    return Fail("tally: " + std::string(r.description()) + " at offset " + std::to_string(r.offset));
  }
  // Checked before the root's name, so that a reply whose root is LINEERROR is reported with
  // Tally's own message.
  if (auto err = FindLineError(root)) return Fail("tally: " + std::string(Trimmed(err.text().get())));
  std::string_view name = root.name();
  if (name != "ENVELOPE") {
    std::string what(Trimmed(root.text().get()));
    // A short text in the root is quoted as the reason; a root with none, or with more than 120
    // bytes, is shown by its tag.
    if (what.empty() || what.size() > 120) what = "<" + std::string(name) + ">";
    return Fail("tally: not a Tally XML reply: " + what);
  }
  return tree;
}

// Absent BODY, DATA or COLLECTION elements simply give no calls, so an ENVELOPE without records
// yields an empty list and not an error.
template <typename Fn>
void ForEachRecord(const pugi::xml_node& root, const char* tag, Fn fn) {
  for (auto data : root.child("BODY").children("DATA"))
    for (auto collection : data.children("COLLECTION"))
      for (auto rec : collection.children(tag)) fn(rec);
}

}  // namespace

Result<std::vector<std::string>> ParseCompanyList(std::string body) {
  ASSIGN_OR_RETURN(auto tree, Load(std::move(body)));
  std::vector<std::string> names;
  ForEachRecord(tree->doc.document_element(), "COMPANY", [&](const pugi::xml_node& c) {
    if (auto n = GetName(c, true); !n.empty()) names.emplace_back(n);
  });
  return names;
}

Result<Parsed<LedgerRecord>> ParseLedgers(std::string body) {
  ASSIGN_OR_RETURN(auto tree, Load(std::move(body)));
  Parsed<LedgerRecord> out;
  ForEachRecord(tree->doc.document_element(), "LEDGER", [&](const pugi::xml_node& l) {
    const std::initializer_list<std::string_view> contacts = {ChildText(l, "LEDGERMOBILE"), ChildText(l, "LEDGERPHONE"),
                                                              ChildText(l, "LEDGERCONTACT")};
    // The first field that holds a mobile number; a landline is shown only when none does.
    std::string_view contact;
    // A mobile in a later field beats a landline in an earlier one: with a landline in
    // LEDGERMOBILE and a mobile in LEDGERPHONE, the phone field is taken.
    for (std::string_view c : contacts) {
      if (IndianMobile(c)) {
        contact = TrimASCIISpace(c);
        break;
      }
    }
    if (contact.empty()) contact = FirstNonEmpty(contacts, true);
    out.records.push_back(LedgerRecord{
        .Name = GetName(l, true),
        .Contact = contact,
        .ClosingBalance = ChildText(l, "CLOSINGBALANCE"),
        .CreditPeriod = ChildText(l, "BILLCREDITPERIOD"),
        .CreditPeriodP = l.child("BILLCREDITPERIOD").attribute("P").value(),
    });
  });
  // Moving the pointer leaves the tree where it is, so the views stay valid. The shared_ptr to
  // void still destroys it as a Tree.
  out.storage = std::move(tree);
  return out;
}

Result<Parsed<BillRecord>> ParseBills(std::string body) {
  // A reply cut or broken mid-way is refused whole: the bills after the fault are missing, and
  // their ledgers would otherwise be dunned for their whole balance.
  ASSIGN_OR_RETURN(auto tree, Load(std::move(body)));
  Parsed<BillRecord> out;
  ForEachRecord(tree->doc.document_element(), "BILL", [&](const pugi::xml_node& b) {
    // The closing balance comes first because it is what remains of the bill. A closing balance of
    // "0" is not empty, so it wins over the opening balance.
    out.records.push_back(BillRecord{
        .Name = GetName(b, false),
        .Parent = FirstNonEmpty({ChildText(b, "PARENT"), ChildText(b, "LEDGERNAME"), ChildText(b, "BILLPARTY")}, true),
        .BillDate = ChildText(b, "BILLDATE"),
        .DueDate = ChildText(b, "BILLDUEDATE"),
        .CreditPeriod = ChildText(b, "BILLCREDITPERIOD"),
        .CreditPeriodP = b.child("BILLCREDITPERIOD").attribute("P").value(),
        .AmountText = FirstNonEmpty({ChildText(b, "CLOSINGBALANCE"), ChildText(b, "AMOUNT"), ChildText(b, "BILLCL"),
                                     ChildText(b, "OPENINGBALANCE")},
                                    false),
    });
  });
  out.storage = std::move(tree);
  return out;
}

}  // namespace parlevo::tally
