/*
 * Keeps sends as folders on disk until they are removed, and wakes the loop that forwards them.
 * Put builds a folder under a temporary name and renames it when complete; Names, Load, FindKey
 * and Count read the directory afresh, with no list kept in memory. The mutex therefore guards
 * only the last time stamp and the wake-up flag, not the folders. Put does not wake the loop
 * itself: whoever adds a send calls Notify afterwards.
 */
#include "cluster/spool.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "cluster/hub.hpp"

namespace parlevo::cluster {
namespace {

namespace fs = std::filesystem;

// Shares the folder with the file copies, which are named by number and so cannot collide with it.
constexpr std::string_view kRecord = "send.json";
constexpr std::string_view kTempPrefix = ".tmp-";

}  // namespace

Spool::Spool(std::string dir) : dir_(std::move(dir)) {
  // Folders of a Put that never finished (the service stopped half-way) hold nothing accepted.
  std::error_code ec;
  // A directory that does not exist yet sets ec and the loop is skipped; Put creates it with the
  // first send.
  for (fs::directory_iterator it(U8Path(dir_), ec), end; !ec && it != end; it.increment(ec))
    if (PathText(it->path().filename()).starts_with(kTempPrefix)) fs::remove_all(it->path(), ec);
}

Result<std::string> Spool::Put(const IngestRequest& request, const std::string& file_path,
                               const std::vector<SpooledFile>& files, TimePoint now) {
  // All sizes are checked before anything is created, so a refused send leaves no folder behind. A
  // file of exactly kMaxFileBytes still passes.
  for (const SpooledFile& f : files) {
    std::error_code ec;
    const auto size = fs::file_size(U8Path(f.Path), ec);
    if (ec) return Fail(Wrap(Error("open " + f.Path + ": " + ec.message()), "cluster: read voucher file"));
    if (static_cast<int64_t>(size) > kMaxFileBytes)
      return Fail("cluster: file too large (" + std::to_string(size) + " bytes)");
  }
  std::string name;
  {
    std::lock_guard lock(mu_);
    // Keeps stamps rising when the clock repeats or steps back: after 1000, a clock reading of 990
    // gives 1001, while 2000 gives 2000.
    lastStamp_ = std::max(lastStamp_ + 1, static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()));
    char stamp[32];
    // Zero padding makes text order equal number order, which the sort in Names relies on:
    // unpadded, 10 would sort before 9. Twenty places hold every non-negative int64.
    std::snprintf(stamp, sizeof stamp, "%020lld", static_cast<long long>(lastStamp_));
    name = stamp;
  }
  auto hex = random::CryptoHex(4);
  if (!hex) return Fail(Wrap(hex.error(), "cluster: spool"));
  name += "-" + *hex;

  // The temporary folder lies in the same directory as the final one, so the rename below stays
  // within one file system.
  const fs::path temp = U8Path(dir_) / (std::string(kTempPrefix) + name);
  std::error_code ec;
  fs::create_directories(temp, ec);
  if (ec) return Fail(Wrap(Error("mkdir " + PathText(temp) + ": " + ec.message()), "cluster: spool"));
  // Removal gets an error code of its own, so a failed clean-up does not replace the error that is
  // returned.
  auto abandon = [&](Error e) {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
    return Fail(std::move(e));
  };
  json::Ordered list = json::Ordered::array();
  for (size_t i = 0; i < files.size(); ++i) {
    auto data = ReadFile(files[i].Path);
    if (!data) return abandon(Wrap(data.error(), "cluster: read voucher file"));
    // Copies are named 0, 1, 2 and so on, so duplicate or unusual file names cause no clash; the
    // real name goes into the record.
    const std::string copy = std::to_string(i);
    if (Status st = WriteFileAtomic(PathText(temp / copy), *data, 0600); !st)
      return abandon(Wrap(st.error(), "cluster: spool"));
    list.push_back(json::Ordered{{"copy", copy}, {"name", files[i].Name}});
  }
  // The payload is dropped from a copy of the request, since the file bytes already lie beside the
  // record.
  IngestRequest meta = request;
  meta.FileB64.clear();
  meta.Files.clear();
  json::Ordered rec = json::Ordered::object();
  // Parsing the encoded text again nests the request as an object, in the same wire form that Load
  // hands to DecodeIngestRequest.
  rec["request"] = *json::ParseOrdered(EncodeIngestRequest(meta));
  rec["file_path"] = file_path;
  rec["files"] = std::move(list);
  rec["accepted_at"] = FormatRFC3339(now, true);
  if (Status st = WriteFileAtomic(PathText(temp / kRecord), json::EncodeIndent(rec), 0600); !st)
    return abandon(Wrap(st.error(), "cluster: spool"));
  // This is the moment of acceptance: until the rename Names skips the folder, and afterwards it
  // holds every copy and the record.
  fs::rename(temp, U8Path(dir_) / name, ec);
  if (ec) return abandon(Wrap(Error("rename: " + ec.message()), "cluster: spool"));
  return name;
}

std::vector<std::string> Spool::Names() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(U8Path(dir_), ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = PathText(it->path().filename());
    if (!n.starts_with(kTempPrefix) && it->is_directory()) names.push_back(std::move(n));
  }
  // Directory iteration has no defined order; sorting by the padded stamp puts the oldest first,
  // as Count and FindKey expect.
  std::sort(names.begin(), names.end());
  return names;
}

Result<SpoolEntry> Spool::Load(const std::string& name) const {
  const fs::path folder = U8Path(dir_) / name;
  ASSIGN_OR_RETURN(std::string text, ReadFile(PathText(folder / kRecord)));
  ASSIGN_OR_RETURN(json::Json rec, json::Parse(text));
  if (!rec.is_object() || !rec.contains("request")) return Fail("cluster: spool: malformed record");
  SpoolEntry e{.Name = name};
  ASSIGN_OR_RETURN(e.Request, DecodeIngestRequest(json::Encode(rec["request"])));
  RETURN_IF_ERROR(json::GetString(rec, "file_path", &e.FilePath));
  std::string accepted;
  RETURN_IF_ERROR(json::GetString(rec, "accepted_at", &accepted));
  // An unreadable time is no error: AcceptedAt keeps kZeroTime and the send can still be loaded.
  if (auto t = ParseRFC3339(accepted)) e.AcceptedAt = *t;
  if (auto it = rec.find("files"); it != rec.end() && it->is_array()) {
    for (const auto& f : *it) {
      std::string copy, fname;
      RETURN_IF_ERROR(json::GetString(f, "copy", &copy));
      RETURN_IF_ERROR(json::GetString(f, "name", &fname));
      e.Files.push_back({.Path = PathText(folder / copy), .Name = fname});
    }
  }
  return e;
}

void Spool::Remove(const std::string& name) {
  std::error_code ec;
  fs::remove_all(U8Path(dir_) / name, ec);
}

std::optional<std::string> Spool::FindKey(const std::string& key) const {
  if (key.empty()) return std::nullopt;
  // Reads and parses the records one by one, oldest first, until a key matches. Records that do
  // not load are passed over.
  for (const std::string& name : Names())
    if (auto e = Load(name); e && e->Request.IdempotencyKey == key) return name;
  return std::nullopt;
}

Spool::Waiting Spool::Count() const {
  Waiting w;
  std::vector<std::string> names = Names();
  w.Count = names.size();
  // Only the oldest record is read. If it does not load, Count still includes it and Since stays
  // kZeroTime.
  if (!names.empty()) {
    if (auto e = Load(names.front())) w.Since = e->AcceptedAt;
  }
  return w;
}

void Spool::Notify() {
  {
    std::lock_guard lock(mu_);
    // The flag remembers a Notify that comes while nobody waits, so the next WaitForWork returns
    // at once.
    work_ = true;
  }
  cv_.notify_all();
}

void Spool::WaitForWork(std::chrono::steady_clock::time_point until, const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, stop, until, [&] { return work_; });
  // Cleared after a timeout or stop as well. Several Notify calls may merge into one wake-up, so
  // the caller should go through all waiting names, not just one.
  work_ = false;
}

}  // namespace parlevo::cluster
