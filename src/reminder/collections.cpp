// What reminders brought in: the bills each reminder named are watched at every later scan; a bill
// that left Tally's outstanding list, or went down, was paid (or part-paid) by then.
#include <algorithm>
#include <cmath>
#include <map>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "kv/kv.hpp"
#include "outbox/outbox.hpp"
#include "reminder/engine.hpp"

namespace parlevo::reminder {
namespace {

// Stores one JSON record per company, party and bill reference in the outbox's database.
// trackBills creates or refreshes the records of reminded bills, settleCollections compares them
// with a later scan and appends a Payment for a drop, and Collections and AnnotateCollections read
// them to total payments by party or by reminder log. A drop has to be settled before the bill is
// tracked again, because tracking overwrites the outstanding amount and the drop would then leave
// no payment. Without a database nothing is recorded and the summary holds no parties.
constexpr double kPaisa = 0.005;
constexpr char kSep = '\x1f';  // party names and bill references may hold any printable character

// The company comes first so that settleCollections can scan one company by prefix. The party is
// kept as spelled, so a lookup needs the same spelling that was tracked.
std::string BillKey(std::string_view company, std::string_view party, std::string_view ref) {
  return std::string(company) + kSep + std::string(party) + kSep + std::string(ref);
}

// The local calendar day, zero-padded to a fixed width, so that comparing two results as strings
// also orders them by date. The comparisons and the sort below rely on this.
std::string Day(TimePoint t) {
  LocalTime lt = ToLocal(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", lt.year, lt.month, lt.day);
  return buf;
}

// One drop in what a bill owes, dated by the scan that noticed it, not by when the money arrived.
struct Payment {
  TimePoint At = kZeroTime;
  double Amount = 0;
  int64_t DaysAfterReminder = 0;
};

// One watched bill.
struct BillRecord {
  std::string Company, Party, Mobile, BillRef, DueDate, Kind;
  double RemindedAmount = 0;  // owed when first reminded
  double Outstanding = 0;     // owed when last seen
  TimePoint FirstRemindedAt = kZeroTime, LastRemindedAt = kZeroTime;
  std::vector<Payment> Payments;
  // The tolerance absorbs floating-point residue: 0.004 left over counts as paid, 0.01 is still
  // owed.
  bool Paid() const { return Outstanding <= kPaisa; }
};

std::string Encode(const BillRecord& b) {
  json::Ordered j;
  j["company_name"] = b.Company;
  j["party_name"] = b.Party;
  j["mobile"] = b.Mobile;
  j["bill_ref"] = b.BillRef;
  j["due_date"] = b.DueDate;
  j["kind"] = b.Kind;
  j["reminded_amount"] = b.RemindedAmount;
  j["outstanding"] = b.Outstanding;
  j["first_reminded_at"] = FormatRFC3339(b.FirstRemindedAt);
  j["last_reminded_at"] = FormatRFC3339(b.LastRemindedAt);
  json::Ordered pays = json::Ordered::array();
  for (const auto& p : b.Payments)
    pays.push_back(json::Ordered{{"at", FormatRFC3339(p.At)}, {"amount", p.Amount}, {"days_after_reminder", p.DaysAfterReminder}});
  j["payments"] = std::move(pays);
  return json::Encode(j);
}

// Only text that isn't a JSON object gives nullopt. Missing fields keep their defaults, so a
// record without an outstanding amount reads as 0 owed and therefore as paid. The keys must match
// those Encode writes.
std::optional<BillRecord> Decode(std::string_view text) {
  auto j = json::Parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  BillRecord b;
  (void)json::GetString(*j, "company_name", &b.Company);
  (void)json::GetString(*j, "party_name", &b.Party);
  (void)json::GetString(*j, "mobile", &b.Mobile);
  (void)json::GetString(*j, "bill_ref", &b.BillRef);
  (void)json::GetString(*j, "due_date", &b.DueDate);
  (void)json::GetString(*j, "kind", &b.Kind);
  auto num = [&](const char* key, double* out) {
    if (auto it = j->find(key); it != j->end() && it->is_number()) *out = it->get<double>();
  };
  num("reminded_amount", &b.RemindedAmount);
  num("outstanding", &b.Outstanding);
  (void)json::GetTime(*j, "first_reminded_at", &b.FirstRemindedAt);
  (void)json::GetTime(*j, "last_reminded_at", &b.LastRemindedAt);
  if (auto it = j->find("payments"); it != j->end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object()) continue;
      Payment pay;
      (void)json::GetTime(p, "at", &pay.At);
      if (auto a = p.find("amount"); a != p.end() && a->is_number()) pay.Amount = a->get<double>();
      (void)json::GetInt(p, "days_after_reminder", &pay.DaysAfterReminder);
      b.Payments.push_back(pay);
    }
  }
  return b;
}

// Removes residue from sums and differences of doubles: 0.1 + 0.2 becomes 0.3 again.
double Round2(double x) { return std::round(x * 100) / 100; }

}  // namespace

void Engine::trackBills(std::string_view company, std::string_view mobile, const std::vector<tally::OverdueBill>& bills,
                        TimePoint at, std::string_view kind) {
  if (!outbox || !outbox->DB()) return;
  Status st = outbox->DB()->Update([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto bucket, tx.CreateBucketIfNotExists(kBillsBucket));
    for (const auto& bill : bills) {
      const std::string key = BillKey(company, bill.PartyName, bill.BillRef);
      ASSIGN_OR_RETURN(auto raw, bucket.Get(key));
      // A record that can't be decoded is treated like a missing one and replaced.
      std::optional<BillRecord> b = raw ? Decode(*raw) : std::nullopt;
      // A bill paid earlier whose reference comes back owing is watched afresh.
      if (!b || b->Paid()) {
        // Only a fresh record sets the first reminder's time and amount; later reminders leave
        // both alone. Starting afresh also drops the payments of the earlier round.
        b = BillRecord{.Company = std::string(company), .Party = bill.PartyName, .BillRef = bill.BillRef,
                       .RemindedAmount = bill.Amount, .FirstRemindedAt = at};
      }
      b->Mobile = std::string(mobile);
      b->DueDate = bill.DueDate;
      b->Kind = std::string(kind);
      // This is the baseline the next settlement measures against.
      b->Outstanding = bill.Amount;
      b->LastRemindedAt = at;
      RETURN_IF_ERROR(bucket.Put(key, Encode(*b)));
    }
    return Ok();
  });
  // A failure is only logged; the caller isn't told.
  if (!st) logger.Warn("could not record the reminded bills", {{"company", std::string(company)}, {"err", st.error()}});
}

void Engine::settleCollections(std::string_view company, const std::vector<tally::PartyOverdue>& outstanding,
                               TimePoint at) {
  if (!outbox || !outbox->DB()) return;
  // What Tally owes now, per party (without regard to case, as bills are matched to ledgers) and
  // bill; parties whose amounts were refused are not judged.
  std::map<std::string, std::map<std::string, double>> owed;
  // Kept apart from owed because a refused party's bills may be missing from the lists, and a
  // missing bill would otherwise count as fully paid.
  std::map<std::string, bool> refused;
  for (const auto& p : outstanding) {
    const std::string party = ASCIILower(TrimASCIISpace(p.PartyName));
    if (!p.Refused.empty()) refused[party] = true;
    auto& bills = owed[party];
    // Bills not yet due count as owed too, so a reminded bill that moved to that list isn't taken
    // for paid. Amounts add up when a reference occurs twice or a party appears in two spellings.
    for (const auto* list : {&p.Bills, &p.NotYetDue})
      for (const auto& b : *list) bills[b.BillRef] += b.Amount;
  }
  Status st = outbox->DB()->Update([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto bucket, tx.GetBucket(kBillsBucket));
    if (!bucket) return Ok();
    std::vector<std::pair<std::string, BillRecord>> changed;
    // The separator ends the prefix, so a company named Acme doesn't also match Acme Ltd.
    RETURN_IF_ERROR(bucket->ForEachPrefix(std::string(company) + kSep, [&](std::string_view key, std::string_view value) {
      auto b = Decode(value);
      // Paid bills are finished, and a scan no later than the last reminder can't show what that
      // reminder brought in.
      if (!b || b->Paid() || at <= b->LastRemindedAt) return true;
      const std::string party = ASCIILower(TrimASCIISpace(b->Party));
      if (refused.contains(party)) return true;
      // Stays 0 when the party or the bill is absent from the scan, which makes the whole
      // outstanding amount a payment.
      double now_owed = 0;
      if (auto p = owed.find(party); p != owed.end())
        if (auto it = p->second.find(b->BillRef); it != p->second.end()) now_owed = it->second;
      if (now_owed >= b->Outstanding - kPaisa) {
        b->Outstanding = std::max(b->Outstanding, now_owed);  // a bill that grew is owed in full
        return true;
      }
      // With 1000 outstanding, 400 owed now and the last reminder 60 hours ago, this records 600
      // after 2 days, as the division drops the part day.
      b->Payments.push_back(Payment{.At = at, .Amount = Round2(b->Outstanding - now_owed),
                                    .DaysAfterReminder = std::chrono::duration_cast<std::chrono::hours>(at - b->LastRemindedAt).count() / 24});
      b->Outstanding = Round2(now_owed);
      // Changes are collected and written after the loop, so the bucket isn't modified while it is
      // being walked.
      changed.emplace_back(std::string(key), std::move(*b));
      return true;
    }));
    for (const auto& [key, b] : changed) RETURN_IF_ERROR(bucket->Put(key, Encode(b)));
    return Ok();
  });
  if (!st) logger.Warn("could not record payments", {{"company", std::string(company)}, {"err", st.error()}});
}

// Sums up the last given number of days. A bill takes part if it was last reminded, or had a
// payment noticed, within that window.
Result<CollectionsSummary> Engine::Collections(TimePoint now, int64_t days) const {
  CollectionsSummary out{.Days = days};
  if (!outbox || !outbox->DB()) return out;
  const TimePoint since = now - std::chrono::hours(24 * days);
  std::map<std::pair<std::string, std::string>, PartyCollection> parties;
  std::map<std::pair<std::string, std::string>, TimePoint> last_reminded;
  std::map<std::pair<std::string, std::string>, std::pair<int, int>> paid_count;  // paid bills, all bills
  RETURN_IF_ERROR(outbox->DB()->View([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto bucket, tx.GetBucket(kBillsBucket));
    if (!bucket) return Ok();
    return bucket->ForEach([&](std::string_view, std::string_view value) {
      auto b = Decode(value);
      if (!b) return true;
      bool reminded = b->LastRemindedAt >= since;
      double paid = 0, in7 = 0, in30 = 0;
      const Payment* last = nullptr;
      for (const auto& p : b->Payments) {
        if (p.At < since) continue;
        paid += p.Amount;
        // The 30-day sum includes the 7-day one: 200 after 5 days and 300 after 20 give 200 and
        // 500.
        if (p.DaysAfterReminder <= 7) in7 += p.Amount;
        if (p.DaysAfterReminder <= 30) in30 += p.Amount;
        if (!last || p.At > last->At) last = &p;
      }
      if (!reminded && paid == 0) return true;
      const auto key = std::make_pair(b->Company, b->Party);
      PartyCollection& pc = parties[key];
      pc.PartyName = b->Party;
      pc.CompanyName = b->Company;
      // Adds the amount owed at the first reminder, and only for bills reminded within the window.
      // A party can therefore show more paid than reminded.
      if (reminded) out.RemindedAmount += b->RemindedAmount, pc.RemindedAmount += b->RemindedAmount;
      out.CollectedWithin7 += in7;
      out.CollectedWithin30 += in30;
      pc.PaidAmount += paid;
      // The day count has to come from the same payment as the date, so the two are replaced
      // together, and only for a later day.
      if (last && (pc.PaidOn.empty() || Day(last->At) > pc.PaidOn)) {
        pc.PaidOn = Day(last->At);
        pc.DaysAfterReminder = last->DaysAfterReminder;
      }
      if (b->LastRemindedAt > last_reminded[key]) last_reminded[key] = b->LastRemindedAt;
      auto& [paid_bills, all_bills] = paid_count[key];
      ++all_bills;
      if (b->Paid()) ++paid_bills;
      return true;
    });
  }));
  for (auto& [key, pc] : parties) {
    pc.LastRemindedOn = Day(last_reminded[key]);
    auto [paid_bills, all_bills] = paid_count[key];
    // A party is paid only when all its counted bills are: two paid out of three gives part_paid.
    pc.Status = paid_bills == all_bills ? "paid" : pc.PaidAmount > 0 || paid_bills > 0 ? "part_paid" : "unpaid";
    pc.RemindedAmount = Round2(pc.RemindedAmount);
    pc.PaidAmount = Round2(pc.PaidAmount);
    out.Parties.push_back(std::move(pc));
  }
  // Puts the most recently reminded parties first.
  std::sort(out.Parties.begin(), out.Parties.end(), [&](const PartyCollection& a, const PartyCollection& b) {
    return std::tie(a.LastRemindedOn, a.PartyName) > std::tie(b.LastRemindedOn, b.PartyName);
  });
  out.RemindedAmount = Round2(out.RemindedAmount);
  out.CollectedWithin7 = Round2(out.CollectedWithin7);
  out.CollectedWithin30 = Round2(out.CollectedWithin30);
  return out;
}

// Fills in what came in after each log was sent. A payment counts for every log that named the
// bill before it, so paid amounts must not be added up across logs. Amounts are added to what the
// log already holds.
void Engine::AnnotateCollections(std::vector<ReminderLog>& logs) const {
  if (!outbox || !outbox->DB()) return;
  (void)outbox->DB()->View([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto bucket, tx.GetBucket(kBillsBucket));
    if (!bucket) return Ok();
    for (auto& log : logs) {
      size_t paid_bills = 0;
      for (const auto& rb : log.Bills) {
        auto raw = bucket->Get(BillKey(log.CompanyName, rb.Party, rb.BillRef));
        if (!raw || !*raw) continue;
        auto b = Decode(**raw);
        if (!b) continue;
        bool any = false;
        for (const auto& p : b->Payments) {
          if (p.At <= log.SentAt) continue;  // payments before this reminder are not its doing
          log.PaidAmount += p.Amount;
          any = true;
          if (Day(p.At) > log.PaidOn) log.PaidOn = Day(p.At);
        }
        // A bill settled before this reminder has no later payment and doesn't count, which keeps
        // the log from being marked paid.
        if (b->Paid() && any) ++paid_bills;
      }
      log.PaidAmount = Round2(log.PaidAmount);
      // All the bills named must be paid. A log with no later payment keeps the Collection value
      // it came with.
      if (!log.Bills.empty() && paid_bills == log.Bills.size()) log.Collection = "paid";
      else if (log.PaidAmount > 0) log.Collection = "part_paid";
    }
    return Ok();
  });
}

json::Ordered ToJSON(const CollectionsSummary& s) {
  json::Ordered j;
  j["days"] = s.Days;
  j["reminded_amount"] = s.RemindedAmount;
  j["collected_within_7_days"] = s.CollectedWithin7;
  j["collected_within_30_days"] = s.CollectedWithin30;
  json::Ordered parties = json::Ordered::array();
  for (const auto& p : s.Parties) {
    json::Ordered pj;
    pj["party_name"] = p.PartyName;
    pj["company_name"] = p.CompanyName;
    pj["reminded_amount"] = p.RemindedAmount;
    pj["paid_amount"] = p.PaidAmount;
    pj["last_reminded_on"] = p.LastRemindedOn;
    // No payment date, or a negative day count, is written as null, so that readers can tell it
    // from a payment on day 0.
    pj["paid_on"] = p.PaidOn.empty() ? json::Ordered(nullptr) : json::Ordered(p.PaidOn);
    pj["days_after_reminder"] = p.DaysAfterReminder < 0 ? json::Ordered(nullptr) : json::Ordered(p.DaysAfterReminder);
    pj["status"] = p.Status;
    parties.push_back(std::move(pj));
  }
  j["parties"] = std::move(parties);
  return j;
}

}  // namespace parlevo::reminder
