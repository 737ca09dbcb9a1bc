// A send's way into the hub: its body in either form (base64 JSON, or raw files after a signed
// head line, read as it arrives), the checks it passes, the staging of its files and its queuing.

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "base/base64.hpp"
#include "base/beside.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "cluster/hub.hpp"
#include "cluster/wire.hpp"
#include "loopback/sign.hpp"
#include "outbox/outbox.hpp"
#include "outbox/recipient.hpp"
#include "platform/os/os.hpp"

namespace parlevo::cluster {
namespace {

namespace fs = std::filesystem;
using loopback::Request;
using loopback::Response;

constexpr size_t kMaxStagedName = 200;

void Reply(Response& res, int status, const IngestResponse& r) {
  res.Set(status, "application/json", EncodeIngestResponse(r) + "\n");
}

// The name without its extension (from the last "." after the last separator).
std::string_view StripExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t sep = name.find_last_of("\\/");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return name;
  return name.substr(0, dot);
}

// Decodes one file of a send: standard base64, not empty, at most kMaxFileBytes.
Result<std::string> DecodePayload(std::string_view b64) {
  // A quick bound before decoding anything: base64 grows data by a third.
  if (b64.size() > static_cast<size_t>((kMaxFileBytes + 2) / 3 * 4)) return Fail("too large");
  ASSIGN_OR_RETURN(std::string data, base64::Decode(b64));
  if (data.empty() || static_cast<int64_t>(data.size()) > kMaxFileBytes) return Fail("bad size");
  return data;
}

// A staged file lies in a folder made for its send, which nothing reads before the outbox item
// naming it is committed: it is written in place and flushed once, with no temporary name to
// rename and no folder to flush. The outbox's commit right after it carries the new folder's
// entries to the disk with the item on journaling file systems (NTFS, ext4).
Status StageFile(const fs::path& path, std::string_view data) {
  if (std::string err = platform::os::WriteDurable(PathText(path), data, 0644); !err.empty()) return Fail(std::move(err));
  return Ok();
}

// Length of the valid UTF-8 sequence of two to four bytes at the start of s, with its code point;
// 0 when it is not one (overlong forms and surrogates included).
size_t DecodeUTF8(std::string_view s, char32_t* cp) {
  const unsigned char c = static_cast<unsigned char>(s[0]);
  size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (len == 0 || s.size() < len || c > 0xF4) return 0;
  char32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[k]);
    if ((d & 0xC0) != 0x80) return 0;
    v = v << 6 | (d & 0x3F);
  }
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

// A refusal of a send: the status and the error text of the reply.
struct Refusal {
  int status;
  std::string error;
};

// The checks every send passes before anything is staged: its kind, and the local API's rule for
// recipients (twelve digits once normalised, country code included). Sets the normalised one.
std::optional<Refusal> CheckSend(const IngestRequest& in, std::string* recipient) {
  if (in.Kind != outbox::kKindText && in.Kind != outbox::kKindFile && in.Kind != outbox::kKindFileWithText)
    return Refusal{400, "invalid kind"};
  *recipient = outbox::NormalizeRecipient(in.Recipient);
  if (recipient->empty()) return Refusal{400, "recipient is required"};
  const std::string quoted = json::Encode(json::Json(*recipient));
  if (recipient->size() != 12) return Refusal{400, "recipient " + quoted + " must be 12 digits including country code"};
  if (!std::all_of(recipient->begin(), recipient->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Refusal{400, "recipient " + quoted + " must be digits only"};
  return std::nullopt;
}

// Where a send's files go: one file under the send's file name in a folder of its own, several
// under their own (unique) names in one folder named after the send.
struct StagePlan {
  fs::path dir;                 // made by PlanStaging
  std::vector<fs::path> files;  // in the order of the names given
  std::string file_path;        // what the item names: the file, or the folder of several
};

Result<StagePlan> PlanStaging(const std::string& staging_dir, const std::string& file_name,
                              const std::vector<std::string>& names, bool several) {
  ASSIGN_OR_RETURN(std::string hex, random::CryptoHex(8));
  std::string folder = hex;
  if (several && !file_name.empty()) {
    std::string stem = sanitizeFileName(StripExtension(file_name));
    if (stem != "voucher") folder = stem + "_" + hex.substr(0, 8);
  }
  StagePlan plan;
  // Names are UTF-8 text; U8Path keeps them so on every host.
  plan.dir = U8Path(staging_dir) / U8Path(folder);
  // One mkdir for the usual case: create_directories looks the new name up first, and that
  // lookup waits on the staging folder's lock behind every other send's mkdir.
  std::error_code ec;
  if (!fs::create_directory(plan.dir, ec) && ec) {
    ec.clear();
    fs::create_directories(plan.dir, ec);
  }
  if (ec) return Fail(ec.message());
  if (!several) {
    plan.files.push_back(plan.dir / U8Path(sanitizeFileName(file_name)));
    plan.file_path = PathText(plan.files[0]);
    return plan;
  }
  std::set<std::string> used;
  for (const std::string& n : names) plan.files.push_back(plan.dir / U8Path(uniqueFileName(sanitizeFileName(n), &used)));
  plan.file_path = PathText(plan.dir);
  return plan;
}

void RemoveStaged(const std::optional<StagePlan>& plan) {
  if (!plan) return;
  std::error_code ec;
  fs::remove_all(plan->dir, ec);
}

void Unauthorized(Response& res, const Error& e) {
  res.headers.clear();
  res.Set(401, "text/plain; charset=utf-8", e.message() + "\n");
}

using StagedFiles = std::vector<std::unique_ptr<platform::os::DurableFile>>;

// Stages a streamed send's files on a thread of its own, from pieces its reader hands over as
// they arrive, so that making the folder and writing the files go on while the reader takes in
// and hashes the rest. At most kStageAhead pieces wait for the writer. When no thread can be
// had, the reader's own thread writes each piece as it comes.
// THREAD-SAFETY: one reader thread calls Put and Finish; the writer is internal.
class StageWriter {
 public:
  StageWriter(const Hub& hub, std::string file_name, std::vector<std::string> names, std::vector<uint64_t> sizes)
      : hub_(hub), file_name_(std::move(file_name)), names_(std::move(names)), sizes_(std::move(sizes)) {
    writer_ = Beside::OnHelper([this] { Run(); });
  }
  ~StageWriter() { Finish(); }
  StageWriter(const StageWriter&) = delete;
  StageWriter& operator=(const StageWriter&) = delete;

  // The next bytes of the files, in order; false once staging has failed (the rest need not come).
  bool Put(std::string piece) {
    if (!writer_) {
      if (!planned_) Plan();
      if (!failed()) Write(piece);
      return !failed();
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.size() < kStageAhead || stopped_; });
    if (stopped_) return false;
    queue_.push_back(std::move(piece));
    cv_.notify_all();
    return true;
  }
  // Waits for the writer to end; the refusal to answer when staging failed. The files written
  // are in Staged() and Unflushed() either way, to be removed on a refusal.
  std::optional<Refusal> Finish() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    writer_.reset();
    std::lock_guard lock(mu_);
    return refusal_;
  }
  std::optional<StagePlan>& Staged() { return staged_; }
  StagedFiles& Unflushed() { return outs_; }

 private:
  void Run() {
    Plan();
    for (;;) {
      std::string piece;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || ended_ || stopped_; });
        if (queue_.empty() || stopped_) break;
        piece = std::move(queue_.front());
        queue_.pop_front();
        cv_.notify_all();
      }
      Write(piece);
    }
    std::lock_guard lock(mu_);
    stopped_ = true;  // a reader still putting must not wait for a writer that has gone
    queue_.clear();
    cv_.notify_all();
  }
  void Plan() {
    planned_ = true;
    auto plan = PlanStaging(hub_.StagingDir, file_name_, names_, sizes_.size() > 1);
    if (!plan) {
      hub_.Logger.Error("cluster: stage dir", {{"err", plan.error()}});
      return Refuse({500, "could not stage directory"});
    }
    staged_ = std::move(*plan);
  }
  void Write(std::string_view v) {
    while (!v.empty() && !failed()) {
      while (left_ == 0 && next_file_ < sizes_.size()) {
        outs_.push_back(std::make_unique<platform::os::DurableFile>());
        if (std::string err = outs_.back()->Create(PathText(staged_->files[next_file_]), 0644); !err.empty())
          return StageFailed(err);
        left_ = sizes_[next_file_++];
      }
      if (left_ == 0) return;  // more bytes than the head named: the reader refuses the send
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, v.size()));
      if (std::string err = outs_.back()->Write(v.substr(0, n)); !err.empty()) return StageFailed(err);
      v.remove_prefix(n);
      left_ -= n;
    }
  }
  void StageFailed(const std::string& err) {
    hub_.Logger.Error("cluster: stage file", {{"err", err}});
    Refuse({500, "could not stage file"});
  }
  void Refuse(Refusal r) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(r);
    stopped_ = true;
    queue_.clear();
    cv_.notify_all();
  }
  bool failed() {
    std::lock_guard lock(mu_);
    return refusal_.has_value();
  }

  const Hub& hub_;
  const std::string file_name_;
  const std::vector<std::string> names_;
  const std::vector<uint64_t> sizes_;
  // The writer's alone until Finish has joined it.
  bool planned_ = false;
  std::optional<StagePlan> staged_;
  StagedFiles outs_;
  size_t next_file_ = 0;
  uint64_t left_ = 0;  // bytes still to come for the file being written

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Refusal> refusal_;  // guarded by mu_
  std::deque<std::string> queue_;   // guarded by mu_
  bool ended_ = false;              // guarded by mu_: no more pieces will come
  bool stopped_ = false;            // guarded by mu_: the writer takes no more pieces
  std::unique_ptr<Beside> writer_;  // started last, once the rest is set up
};

// What a streamed send leaves beside its item while its files are being flushed: the body's head
// line and digest, and where its files went. With the files' bytes they give the body again,
// which is how RecoverStaged knows them whole.
struct StagedNote {
  std::string head, digest, dir;
  std::vector<std::string> files;
};

std::string EncodeStagedNote(const StagedNote& n) {
  return json::Encode(json::Ordered{{"head", n.head}, {"digest", n.digest}, {"dir", n.dir}, {"files", n.files}});
}

Result<StagedNote> DecodeStagedNote(std::string_view raw) {
  ASSIGN_OR_RETURN(json::Json j, json::Parse(raw));
  StagedNote n;
  if (!j.is_object() || !json::GetString(j, "head", &n.head) || !json::GetString(j, "digest", &n.digest) ||
      !json::GetString(j, "dir", &n.dir) || !j.contains("files") || !j["files"].is_array())
    return Fail("staged note: unreadable");
  for (const json::Json& f : j["files"]) {
    if (!f.is_string()) return Fail("staged note: unreadable");
    n.files.push_back(f.get<std::string>());
  }
  return n;
}

// The digest of the body a note stands for, read back from the staged files; "" when a file is
// missing or cannot be read.
std::string StagedDigest(const StagedNote& n) {
  loopback::Sha256 digest;
  digest.Update(n.head);
  digest.Update("\n");
  std::string piece(kStreamPiece, '\0');
  for (const std::string& path : n.files) {
    std::ifstream in(U8Path(path), std::ios::binary);
    if (!in) return "";
    while (in) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      digest.Update(std::string_view(piece.data(), static_cast<size_t>(in.gcount())));
    }
    if (!in.eof()) return "";
  }
  return digest.HexDigest();
}

// A streamed send's files, written but not flushed yet, with the note that lets a restart check
// them.
struct Unflushed {
  StagedFiles files;
  StagedNote note;
};

// Queues a send whose files (if any) are staged, and answers. Files written but not flushed yet
// are flushed while the item, with a note of them, is committed; the answer waits for both. A
// crash before then may leave a durable item whose files are not whole, which RecoverStaged
// finds by the note; the note goes once the files are known flushed. A send whose key the spoke
// already used answers the first item; files staged for it again are removed.
void QueueSend(Hub& hub, const Request& req, const IngestRequest& in, std::string recipient,
               const std::optional<StagePlan>& staged, Response& res, Unflushed* unflushed = nullptr) {
  // The key is kept per spoke: one spoke's key never finds another's item, or the hub's own.
  std::string key = in.IdempotencyKey;
  if (key.empty()) {
    auto hex = random::CryptoHex(16);
    if (!hex) {
      RemoveStaged(staged);
      return Reply(res, 500, {.Error = "could not queue message"});
    }
    key = *hex;
  }
  const std::string file_path = staged ? staged->file_path : "";
  outbox::Item item{.IdempotencyKey = SpokeKeyPrefix(req) + key,
                    .Recipient = std::move(recipient),
                    .Kind = in.Kind,
                    .Text = in.Text,
                    .FilePath = file_path,
                    .Voucher = in.Voucher};
  std::string flush_err;
  std::optional<Beside> flushing;
  if (unflushed)
    flushing.emplace([&] {
      for (auto& f : unflushed->files)
        if (std::string e = f->Finish(); !e.empty() && flush_err.empty()) flush_err = std::move(e);
    });
  auto stored = hub.Outbox->EnqueueProposed(std::move(item), in.MessageID, false,
                                            unflushed ? EncodeStagedNote(unflushed->note) : std::string());
  flushing.reset();  // joined: the files are flushed (or failed) and closed
  if (!stored) {
    hub.Logger.Error("cluster: ingest enqueue", {{"err", stored.error()}});
    RemoveStaged(staged);
    return Reply(res, 500, {.Error = "could not queue message"});
  }
  const bool ours = stored->FilePath == file_path;
  if (!ours) RemoveStaged(staged);
  if (ours && !flush_err.empty()) {
    hub.Logger.Error("cluster: stage file", {{"err", flush_err}});
    // Stored, but its file may never reach the disk: the item goes, so that the spoke's next try
    // stages it afresh, unless the dispatcher has already taken it (the send reads the file while
    // it is still whole in memory).
    auto withdrawn = hub.Outbox->Withdraw(stored->ID);
    if (withdrawn && *withdrawn) RemoveStaged(staged);
    if (!withdrawn || *withdrawn) return Reply(res, 500, {.Error = "could not stage file"});
  }
  if (ours && unflushed) hub.Outbox->ClearNoteLater(stored->ID);
  Reply(res, 200, {.Success = true, .MessageID = stored->ID, .Status = stored->Status});
}

}  // namespace

std::string sanitizeFileName(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (size_t sep = s.rfind('/'); sep != std::string::npos) s = s.substr(sep + 1);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                        c == '-' || c == '.' || c == '_';
      out += keep ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = DecodeUTF8(std::string_view(s).substr(i), &cp);
    if (len == 0) {  // not UTF-8: one "_" for the byte
      out += '_';
      ++i;
      continue;
    }
    // Other scripts' letters and marks stay; controls, invisible and direction-changing
    // characters, private-use and non-characters do not.
    const bool drop = cp < 0xA0 || (cp >= 0x2000 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xE000 && cp <= 0xF8FF) ||
                      (cp >= 0xFFF0 && cp <= 0xFFFF) || cp >= 0xF0000;
    if (drop) out += '_';
    else out.append(s, i, len);
    i += len;
  }
  // Windows drops trailing dots and spaces, which would make "a.pdf." and "a.pdf" one file.
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty() || out == "." || out == "..") return "voucher.pdf";
  std::string stem = out.substr(0, out.find('.'));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const std::set<std::string> kReserved = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                                  "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                                  "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CONIN$", "CONOUT$"};
  if (kReserved.count(stem)) out = "_" + out;
  if (out.size() > kMaxStagedName) {
    std::string ext;
    if (size_t dot = out.rfind('.'); dot != std::string::npos && dot > 0 && out.size() - dot <= 16) ext = out.substr(dot);
    size_t keep = kMaxStagedName - ext.size();
    while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;  // whole characters only
    out = out.substr(0, keep) + ext;
  }
  return out;
}

std::string uniqueFileName(const std::string& name, std::set<std::string>* used) {
  auto key = [](std::string k) {
    for (char& c : k)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return k;
  };
  std::string out = name;
  if (used->count(key(out))) {
    size_t dot = name.rfind('.');
    if (dot == 0) dot = std::string::npos;
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    for (int n = 2;; ++n) {
      const std::string suffix = "_" + std::to_string(n);
      std::string st = stem;
      size_t room = kMaxStagedName > suffix.size() + ext.size() ? kMaxStagedName - suffix.size() - ext.size() : 0;
      if (st.size() > room) {
        while (room > 0 && (static_cast<unsigned char>(st[room]) & 0xC0) == 0x80) --room;
        st.resize(room);
      }
      out = st + suffix + ext;
      if (!used->count(key(out))) break;
    }
  }
  used->insert(key(out));
  return out;
}

void Hub::HandleIngest(Request& req, Response& res) {
  // Either form of the body: JSON with base64 files, or the raw form with the files' bytes as
  // they are (views into the body).
  const bool raw = req.Header("Content-Type").starts_with(kRawIngestType);
  IngestRequest in;
  std::vector<RawFile> raw_files;
  if (raw) {
    auto decoded = DecodeRawIngest(req.body);
    if (!decoded) return Reply(res, 400, {.Error = "invalid json"});
    in = std::move(decoded->Request);
    raw_files = std::move(decoded->Files);
  } else {
    auto decoded = DecodeIngestRequest(req.body);
    if (!decoded) return Reply(res, 400, {.Error = "invalid json"});
    in = std::move(*decoded);
  }
  std::string recipient;
  if (auto refused = CheckSend(in, &recipient)) return Reply(res, refused->status, {.Error = refused->error});

  std::optional<StagePlan> staged;
  if (in.Kind != outbox::kKindText) {
    // One file goes under the send's file name, several under their own names in one folder.
    const bool several = raw ? raw_files.size() > 1 : !in.Files.empty();
    const size_t count = raw ? raw_files.size() : (several ? in.Files.size() : 1);
    if (count == 0 || (!raw && !several && in.FileB64.empty()))
      return Reply(res, 400, {.Error = "file payload required for file sends"});
    // Each file's bytes: a view into a raw body, or decoded from base64 (one at a time).
    std::string decoded;
    auto payload = [&](size_t i) -> std::optional<std::string_view> {
      if (raw) {
        const std::string_view d = raw_files[i].Data;
        if (d.empty() || static_cast<int64_t>(d.size()) > kMaxFileBytes) return std::nullopt;
        return d;
      }
      auto data = DecodePayload(several ? in.Files[i].B64 : in.FileB64);
      if (!data) return std::nullopt;
      decoded = std::move(*data);
      return std::string_view(decoded);
    };
    std::vector<std::string> names;
    for (size_t i = 0; several && i < count; ++i) names.push_back(raw ? raw_files[i].Name : in.Files[i].Name);
    auto plan = PlanStaging(StagingDir, in.FileName, names, several);
    if (!plan) {
      Logger.Error("cluster: stage dir", {{"err", plan.error()}});
      return Reply(res, 500, {.Error = "could not stage directory"});
    }
    staged = std::move(*plan);
    for (size_t i = 0; i < count; ++i) {
      auto data = payload(i);
      if (!data) {
        RemoveStaged(staged);
        return Reply(res, 400, {.Error = "invalid file payload"});
      }
      if (Status st = StageFile(staged->files[i], *data); !st) {
        Logger.Error("cluster: stage file", {{"err", st.error()}});
        RemoveStaged(staged);
        return Reply(res, 500, {.Error = "could not stage file"});
      }
    }
  }
  QueueSend(*this, req, in, std::move(recipient), staged, res);
}

void Hub::HandleStreamedIngest(Request& req, Response& res) {
  loopback::BodyStream& body = *req.body_stream;
  loopback::Sha256 digest;
  std::optional<Error> read_error;
  // One buffer for the whole body: the head line's first read, then each piece of the files.
  std::string buf(kStreamPiece, '\0');
  size_t have = 0, at = 0;  // bytes in buf, and the first not yet taken
  auto fill = [&](uint64_t most) {
    at = have = 0;
    if (read_error || body.Remaining() == 0) return;
    auto n = body.Read(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), most)));
    if (!n) {
      read_error = n.error();
      return;
    }
    have = *n;
    digest.Update(std::string_view(buf.data(), have));
  };
  // The next bytes of the body, at most `most` of them; empty at its end or on a failed read.
  auto next = [&](uint64_t most) -> std::string_view {
    if (at == have) fill(most);
    const size_t k = static_cast<size_t>(std::min<uint64_t>(have - at, most));
    std::string_view v(buf.data() + at, k);
    at += k;
    return v;
  };

  // What is wrong with the send is answered only once the whole body is known to be the signed
  // one; until then the rest is read (and hashed) all the same.
  std::optional<Refusal> refused;
  std::string head;
  bool head_done = false;
  while (!head_done && head.size() <= kMaxRawHead) {
    std::string_view v = next(kMaxRawHead - head.size() + 1);
    if (v.empty()) break;
    if (const void* nl = std::memchr(v.data(), '\n', v.size())) {
      const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - v.data());
      at -= v.size() - len - 1;  // what follows the newline is the files' first bytes
      v = v.substr(0, len);
      head_done = true;
    }
    head.append(v);
  }
  const uint64_t after_head = body.Remaining() + (have - at);
  Result<RawIngestHead> decoded = Fail("raw ingest: no head");
  if (head_done) decoded = DecodeRawIngestHead(head);
  std::string recipient;
  std::vector<std::string> names;
  std::vector<uint64_t> sizes;
  if (!decoded) {
    refused = Refusal{400, "invalid json"};
  } else {
    uint64_t total = 0;
    for (auto& [name, size] : decoded->Files) {
      total += std::min<uint64_t>(size, static_cast<uint64_t>(kHubMaxBody) + 1);
      names.push_back(name);
      sizes.push_back(size);
    }
    if (total != after_head) refused = Refusal{400, "invalid json"};  // the sizes do not add up
    else refused = CheckSend(decoded->Request, &recipient);
    const bool files = !refused && decoded->Request.Kind != outbox::kKindText;
    if (files && sizes.empty()) refused = Refusal{400, "file payload required for file sends"};
    for (uint64_t size : sizes)
      if (files && !refused && (size == 0 || size > static_cast<uint64_t>(kMaxFileBytes)))
        refused = Refusal{400, "invalid file payload"};
  }

  std::optional<StagePlan> staged;
  StagedFiles outs;
  if (!refused && decoded->Request.Kind != outbox::kKindText) {
    StageWriter writer(*this, decoded->Request.FileName, names, sizes);
    uint64_t total = 0;
    for (uint64_t size : sizes) total += size;
    for (uint64_t left = total; left > 0;) {
      std::string_view v = next(std::min<uint64_t>(left, kStreamPiece));
      if (v.empty() || !writer.Put(std::string(v))) break;  // ended early (answered below), or failed
      left -= v.size();
    }
    refused = writer.Finish();
    staged = std::move(writer.Staged());
    outs = std::move(writer.Unflushed());
  }
  while (!read_error && (at < have || body.Remaining() > 0))
    if (next(UINT64_MAX).empty() && body.Remaining() == 0) break;

  if (read_error || body.Remaining() > 0) {
    outs.clear();
    RemoveStaged(staged);
    return Unauthorized(res, WrapAs(read_error ? *read_error : Error("unexpected EOF"), loopback::kErrReadBody));
  }
  const std::string body_digest = digest.HexDigest();
  if (Status st = auth.authenticateDigest(req, body_digest); !st) {
    outs.clear();
    RemoveStaged(staged);
    return Unauthorized(res, st.error());
  }
  if (refused) {
    outs.clear();
    RemoveStaged(staged);
    return Reply(res, refused->status, {.Error = refused->error});
  }
  std::optional<Unflushed> unflushed;
  if (staged) {
    unflushed = Unflushed{.files = std::move(outs),
                          .note = {.head = std::move(head), .digest = body_digest, .dir = PathText(staged->dir)}};
    for (const fs::path& f : staged->files) unflushed->note.files.push_back(PathText(f));
  }
  QueueSend(*this, req, decoded->Request, std::move(recipient), staged, res, unflushed ? &*unflushed : nullptr);
}

void Hub::RecoverStaged() {
  auto notes = Outbox->Notes();
  if (!notes) {
    Logger.Error("cluster: check staged files", {{"err", notes.error()}});
    return;
  }
  for (const auto& [id, raw] : *notes) {
    auto note = DecodeStagedNote(raw);
    if (note && StagedDigest(*note) != note->digest) {
      auto withdrawn = Outbox->Withdraw(id);
      if (withdrawn && *withdrawn) {
        std::error_code ec;
        fs::remove_all(U8Path(note->dir), ec);
        Logger.Warn("cluster: a forwarded send's files did not reach the disk whole; its spoke sends it again",
                    {{"message_id", id}});
        continue;
      }
    }
    (void)Outbox->ClearNote(id);
  }
}

loopback::Handler Hub::IngestHandler() {
  loopback::Handler buffered = Middleware([this](Request& req, Response& res) { HandleIngest(req, res); });
  return [this, buffered = std::move(buffered)](Request& req, Response& res) {
    if (!req.body_stream) return buffered(req, res);
    HandleStreamedIngest(req, res);
    signReply(req, res);
  };
}

}  // namespace parlevo::cluster
