/*
 * Validates the recipient and file path of a send request and derives the key by which a repeated
 * request is recognised. The validators trim their input, stop at the first failed check and
 * return only a status, so the caller's text is left as it was. The key is a hash over the request
 * fields, the file's current signature and the start of the current time window; any change in one
 * of these gives a new key.
 */
#include "httpapi/validate.hpp"

#include "base/quote.hpp"
#include "base/strings.hpp"
#include "platform/host.hpp"

#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace parlevo::httpapi {
namespace {

constexpr int64_t kIdemWindowSeconds = 15;

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Needs two separators, a host and the first character of a share, so the shortest match is \\h\s.
// "\\server" fails because no separator follows the host, and "\\server\\x" because the share name
// is empty.
bool IsUNC(std::string_view p) {
  if (p.size() < 5 || !IsSep(p[0]) || !IsSep(p[1])) return false;
  size_t host_end = 2;
  while (host_end < p.size() && !IsSep(p[host_end])) ++host_end;
  if (host_end == 2 || host_end >= p.size()) return false;
  size_t share = host_end + 1;
  return share < p.size() && !IsSep(p[share]);
}

// "%d|%d" of the file's modification time in nanoseconds and its size, or empty when unreadable.
std::string FileSignature(std::string_view file_path) {
  if (file_path.empty()) return {};
  // With an error code these calls report a missing file instead of throwing, and the key is then
  // built with an empty signature.
  std::error_code ec;
  std::filesystem::path p{std::string(file_path)};
  auto mtime = std::filesystem::last_write_time(p, ec);
  if (ec) return {};
  auto size = std::filesystem::file_size(p, ec);
  if (ec) return {};
  // The epoch of file_clock differs between platforms; system time counts from 1970.
  auto sys = std::chrono::file_clock::to_sys(mtime);
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  return std::to_string(ns) + "|" + std::to_string(size);
}

// Division in C++ rounds toward zero, so times before 1970 need this correction: -1 / 15 gives 0,
// and the remainder with the opposite sign lowers it to -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Length of a valid UTF-8 sequence at s[i] and its code point, or 0 when invalid.

}  // namespace

std::string_view TrimSpace(std::string_view s) { return TrimASCIISpace(s); }


Status validateRecipient(std::string_view recipient) {
  std::string_view r = TrimSpace(recipient);
  if (r.empty()) return Fail("recipient is required");
  // The length is counted in bytes and checked before the digits, so a short text with letters
  // gets the length error.
  if (r.size() != 12) return Fail("recipient " + Quote(r) + " must be 12 digits including country code");
  for (char c : r)
    if (c < '0' || c > '9') return Fail("recipient " + Quote(r) + " must be digits only");
  return Ok();
}

bool IsAbsoluteFilePath(std::string_view p) {
  // The separator after the colon is required: "C:inv.pdf" is relative to the current directory of
  // drive C.
  if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' && IsSep(p[2]))
    return true;
  if (IsUNC(p)) return true;
  // POSIX absolute paths exist only on a POSIX host; on Windows "/x" is relative to the drive.
  if (!platform::kIsWindows && !p.empty() && p[0] == '/') return true;
  return false;
}

Status validateFilePath(std::string_view path) {
  std::string_view p = TrimSpace(path);
  if (p.empty()) return Fail("file_path is required");
  // The check uses the trimmed path, but the message quotes the path as it was given.
  if (!IsAbsoluteFilePath(p)) return Fail("file_path " + Quote(path) + " must be absolute");
  return Ok();
}

std::string defaultIdemKeyAt(std::string_view key, std::string_view recipient, std::string_view file_path,
                             std::string_view text, TimePoint now) {
  if (!key.empty()) return std::string(key);
  // Without this, all requests with no content would share one key within a window.
  if (recipient.empty() && file_path.empty() && text.empty()) return {};
  int64_t secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // Start of the window: 1700000007 / 15 rounds down to 113333333, and times 15 that is
  // 1699999995.
  int64_t bucket = FloorDiv(secs, kIdemWindowSeconds) * kIdemWindowSeconds;
  std::string material;
  material.append(recipient).append("|").append(file_path).append("|").append(FileSignature(file_path));
  material.append("|").append(text).append("|").append(std::to_string(bucket));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // Half of the 32-byte digest is used, two hex digits a byte with the high four bits first.
  for (int i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string defaultIdemKey(std::string_view key, std::string_view recipient, std::string_view file_path,
                           std::string_view text) {
  return defaultIdemKeyAt(key, recipient, file_path, text, SystemNow());
}

}  // namespace parlevo::httpapi
