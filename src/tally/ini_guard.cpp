/*
 * Decides for each tally.ini whether patching may go on, by weighing the newest fatal TDL error
 * against our files. An entry moves between two states: Check pauses it on a new error that
 * involves our TDL, and either a changed fingerprint or Resume lifts the pause. Lifting it records
 * the error as acknowledged, so the same block, still in the log, does not pause it again. Changes
 * of state are saved as JSON, which the constructor reads back after a restart.
 */
#include "tally/ini_guard.hpp"

#include <filesystem>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"

namespace parlevo::tally {
namespace {

// The time and process are part of the identity, so the same symbol failing in a later run counts
// as a new block.
std::string BlockID(const TDLError& e) {
  return e.When + "\n" + std::to_string(e.PID) + "\n" + e.Symbol + "\n" + e.Detail;
}

// Our TDL files as they are now: names, sizes and an FNV-1a hash of their bytes.
std::string Fingerprint(const std::vector<std::string>& files) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  for (const auto& f : files) {
    // Only the file name is mixed in, so moving the same files to another folder does not change
    // the result. Their order in the list does.
    mix(std::filesystem::path(f).filename().string());
    mix("\n");
    // A file that cannot be read contributes its name alone.
    if (auto text = ReadFile(f)) mix(*text);
    mix("\n");
  }
  return std::to_string(h) + ":" + std::to_string(files.size());
}

}  // namespace

bool InvolvesOurTDL(const TDLError& err, const std::vector<std::string>& tdl_files) {
  // "Collection:Day Book" is written "[Collection: Day Book]" or used as "Day Book" in TDL text:
  // the name after the type is what to look for.
  std::string_view sym = TrimASCIISpace(err.Symbol);
  if (size_t colon = sym.find(':'); colon != std::string_view::npos) sym = TrimASCIISpace(sym.substr(colon + 1));
  // A symbol under three characters would turn up in almost any TDL text, so it is dropped and
  // only the file names are looked for.
  const std::string symbol = sym.size() >= 3 ? ASCIILower(sym) : std::string();
  for (const auto& f : tdl_files) {
    const std::string name = ASCIILower(std::filesystem::path(f).filename().string());
    for (const auto& line : err.Lines)
      if (!name.empty() && ASCIILower(line).find(name) != std::string::npos) return true;
    if (symbol.empty()) continue;
    if (auto text = ReadFile(f); text && ASCIILower(*text).find(symbol) != std::string::npos) return true;
  }
  return false;
}

// A state file that is missing or is not a JSON object leaves no entries, so nothing starts out
// paused.
IniGuard::IniGuard(std::string state_path) : path_(std::move(state_path)) {
  auto text = ReadFile(path_);
  if (!text) return;
  auto j = json::Parse(*text);
  if (!j || !j->is_object()) return;
  for (const auto& [ini, v] : j->items()) {
    if (!v.is_object()) continue;
    Entry e;
    (void)json::GetBool(v, "paused", &e.paused);
    (void)json::GetString(v, "block", &e.block);
    (void)json::GetString(v, "fingerprint", &e.fingerprint);
    (void)json::GetString(v, "acknowledged", &e.acknowledged);
    (void)json::GetString(v, "symbol", &e.symbol);
    (void)json::GetString(v, "detail", &e.detail);
    (void)json::GetString(v, "when", &e.when);
    (void)json::GetString(v, "since", &e.since);
    entries_[ini] = std::move(e);
  }
}

// The caller must hold mu_. A failed write is ignored: the state in memory still applies for as
// long as this object lives.
void IniGuard::saveLocked() const {
  json::Ordered j = json::Ordered::object();
  for (const auto& [ini, e] : entries_) {
    json::Ordered v;
    v["paused"] = e.paused;
    v["block"] = e.block;
    v["fingerprint"] = e.fingerprint;
    v["acknowledged"] = e.acknowledged;
    v["symbol"] = e.symbol;
    v["detail"] = e.detail;
    v["when"] = e.when;
    v["since"] = e.since;
    j[ini] = std::move(v);
  }
  (void)WriteFileAtomic(path_, json::EncodeIndent(j), 0644);
}

IniGuard::Decision IniGuard::Check(const Install& install, const std::vector<std::string>& tdl_files) {
  Decision d;
  auto errors = ReadTDLErrors(install.InstallDir);
  // A log that cannot be read counts as having no fatal error, so it does not start a pause.
  std::optional<TDLError> fatal = errors ? LastFatalTDLError(*errors) : std::nullopt;
  std::lock_guard lock(mu_);
  Entry& e = entries_[install.IniPath];
  if (e.paused) {
    const std::string fp = Fingerprint(tdl_files);
    // While our files are unchanged the pause holds whatever the log now says, even if it was
    // emptied; the error handed back may then be missing.
    if (fp == e.fingerprint) {
      d.patch = false;
      d.error = fatal;
      return d;
    }
    e.paused = false;
    // Acknowledges the block that caused the pause, then goes on to the checks below, so a
    // different block that involves our TDL can pause again in this same call.
    e.acknowledged = e.block;
    d.resumed_now = true;
    saveLocked();
  }
  if (!fatal || !InvolvesOurTDL(*fatal, tdl_files)) return d;
  const std::string id = BlockID(*fatal);
  if (id == e.acknowledged) return d;
  e.paused = true;
  e.block = id;
  // Taken at the moment of pausing, as the baseline for later rounds.
  e.fingerprint = Fingerprint(tdl_files);
  e.symbol = fatal->Symbol;
  e.detail = fatal->Detail;
  e.when = fatal->When;
  e.since = FormatRFC3339(SystemNow());
  saveLocked();
  d.patch = false;
  d.paused_now = true;
  // A resume followed at once by a new pause is reported only as a pause.
  d.resumed_now = false;
  d.error = fatal;
  return d;
}

void IniGuard::Resume() {
  std::lock_guard lock(mu_);
  bool changed = false;
  for (auto& [ini, e] : entries_) {
    if (!e.paused) continue;
    e.paused = false;
    // Without this the next Check would find the same block in the log and pause again.
    e.acknowledged = e.block;
    changed = true;
  }
  // Nothing is written when no entry was paused.
  if (changed) saveLocked();
}

json::Ordered IniGuard::State() const {
  std::lock_guard lock(mu_);
  bool any = false;
  json::Ordered list = json::Ordered::array();
  for (const auto& [ini, e] : entries_) {
    // Entries that are not paused stay in the map for their acknowledged block but are not listed;
    // with none paused the result is false and an empty array.
    if (!e.paused) continue;
    any = true;
    json::Ordered v;
    v["ini"] = ini;
    v["paused"] = true;
    v["symbol"] = e.symbol;
    v["detail"] = e.detail;
    v["when"] = e.when;
    v["since"] = e.since;
    v["reason"] = kIniGuardReason;
    list.push_back(std::move(v));
  }
  json::Ordered j;
  j["paused"] = any;
  j["installs"] = std::move(list);
  return j;
}

}  // namespace parlevo::tally
