/*
 * Keeps a registry hive as a tree of nodes in memory and as JSON on disk. An update takes the
 * lock, loads the file into a tree, lets the caller's function alter it, and writes the whole tree
 * to a temporary file that is renamed over the old one. Loading by itself takes no lock, since the
 * rename shows a reader either the old file or the new one. Lookups ignore ASCII case, while the
 * stored spelling is kept.
 */
#include "platform/posix/hive_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/file.hpp"

namespace parlevo::platform::hive {

using OJson = nlohmann::ordered_json;

namespace {
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}
// Orders names as if lowered, a prefix first: "AB" and "ab" are equivalent, and both precede
// "abc".
bool LessFold(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Fold(x) < Fold(y); });
}

// The pointer leads into the keys vector, so adding or removing keys here may leave it dangling.
// Value has the same limit.
Node* Node::Child(std::string_view n) {
  for (Node& k : keys)
    if (EqualFold(k.name, n)) return &k;
  return nullptr;
}

RegistryValue* Node::Value(std::string_view n) {
  for (RegistryValue& v : values)
    if (EqualFold(v.name, n)) return &v;
  return nullptr;
}

// An empty path gives the root itself; the first segment without a match ends the walk with null.
Node* Find(Node& root, const Path& path) {
  Node* n = &root;
  for (const std::string& seg : path) {
    n = n->Child(seg);
    if (n == nullptr) return nullptr;
  }
  return n;
}


std::string HiveFilePath(const std::string& dir, HiveFile h) {
  return dir + (h == HiveFile::kMachine ? "/HKEY_LOCAL_MACHINE.json" : "/HKEY_CURRENT_USER.json");
}
namespace {
// Everyone may read the machine hive, but the user hive is for its owner alone.
int HiveMode(HiveFile h) { return h == HiveFile::kMachine ? 0644 : 0600; }

}  // namespace

Error ErrnoError(int err, const std::string& what) {
  if (err == EACCES || err == EPERM || err == EROFS) return Error(ErrAccessDenied);
  return Error(what + ": " + std::strerror(err));
}

namespace {

const char* TypeName(ValueType t) {
  switch (t) {
    case ValueType::kString: return "REG_SZ";
    case ValueType::kDword: return "REG_DWORD";
    case ValueType::kQword: return "REG_QWORD";
  }
  return "REG_SZ";
}

// A node's name is not in its own object but is the member name its parent gives it, so the root's
// name is not stored. Empty lists are left out, and the ordered JSON type keeps the vectors'
// order.
OJson ToJSON(const Node& n) {
  OJson j = OJson::object();
  if (!n.values.empty()) {
    OJson vals = OJson::object();
    for (const RegistryValue& v : n.values) {
      OJson e = OJson::object();
      e["type"] = TypeName(v.type);
      if (v.type == ValueType::kString) e["data"] = v.text;
      else e["data"] = v.number;
      vals[v.name] = std::move(e);
    }
    j["values"] = std::move(vals);
  }
  if (!n.keys.empty()) {
    OJson keys = OJson::object();
    for (const Node& k : n.keys) keys[k.name] = ToJSON(k);
    j["keys"] = std::move(keys);
  }
  return j;
}

// Throws nlohmann's exceptions on a malformed file; the caller turns them into an error.
void FromJSON(const OJson& j, Node& n) {
  if (auto it = j.find("values"); it != j.end()) {
    for (const auto& [name, e] : it->items()) {
      RegistryValue v{.name = name};
      std::string type = e.at("type").get<std::string>();
      if (type == "REG_SZ") {
        v.type = ValueType::kString;
        v.text = e.at("data").get<std::string>();
      } else if (type == "REG_DWORD") {
        v.type = ValueType::kDword;
        v.number = e.at("data").get<uint32_t>();
      } else if (type == "REG_QWORD") {
        v.type = ValueType::kQword;
        v.number = e.at("data").get<uint64_t>();
      } else {
        throw std::runtime_error("unknown value type " + type);
      }
      n.values.push_back(std::move(v));
    }
  }
  if (auto it = j.find("keys"); it != j.end()) {
    for (const auto& [name, child] : it->items()) {
      Node c{.name = name};
      FromJSON(child, c);
      n.keys.push_back(std::move(c));
    }
  }
}

}  // namespace

Result<Node> LoadHive(const std::string& file) {
  Node root;
  // This open serves to learn errno, which tells a missing file from a forbidden one; the content
  // is read separately below.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return root;
    return Fail(ErrnoError(errno, "registry: open " + file));
  }
  ::close(fd);
  ASSIGN_OR_RETURN(std::string text, ReadFile(file));
  // The parser throws on empty text, so a file of no bytes is taken as an empty hive first.
  if (text.empty()) return root;
  try {
    FromJSON(OJson::parse(text), root);
  } catch (const std::exception& e) {
    // Refuse to go on: a later write would otherwise replace whatever the file still holds.
    return Fail("registry: " + file + " is damaged: " + e.what());
  }
  return root;
}

namespace {

Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(ErrnoError(ec.value(), "registry: create " + dir));
  return Ok();
}

}  // namespace

// For an existing file ownership decides, not its mode bits: a user who is neither root nor the
// owner is refused, since a rename would put a file of their own in its place. Without a file the
// folder must be writable. A folder that does not exist passes, which is why UpdateHive creates it
// beforehand.
Status CheckWritable(const std::string& dir, HiveFile h) {
  struct stat st;
  std::string file = HiveFilePath(dir, h);
  if (::stat(file.c_str(), &st) == 0) {
    if (::geteuid() != 0 && st.st_uid != ::geteuid()) return Fail(Error(ErrAccessDenied));
  } else if (::stat(dir.c_str(), &st) == 0 && ::access(dir.c_str(), W_OK) != 0) {
    return Fail(ErrnoError(errno, "registry: " + dir));
  }
  return Ok();
}

namespace {

// Writes text to a temporary file beside file and renames it over file. The mode is set on the
// temporary file itself, whatever the umask, so readers never meet the new file with other rights.
Status ReplaceHiveFile(const std::string& file, std::string_view text, int mode) {
  // The temporary file sits in the same folder because rename cannot cross file systems.
  const std::string tmp = file + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(ErrnoError(errno, "registry: create " + tmp));
  auto fail = [&](const char* what) {
    // close and unlink may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(ErrnoError(err, std::string("registry: ") + what + " " + tmp));
  };
  // With a umask of 077, open would turn 0644 into 0600. A leftover file of the same name would
  // also keep its earlier mode.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod");
  // write may take fewer bytes than asked, so off moves on by what was really written.
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  // Syncing before the rename keeps a crash from leaving the final name on content that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError(err, "registry: close " + tmp));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError(err, "registry: rename " + tmp));
  }
  // Make the rename itself durable.
  std::string dir = std::filesystem::path(file).parent_path().string();
  // Failure here is not reported, as the new file is already in place.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace

// An error or false from change leaves the stored hive untouched. The function runs with the lock
// held, so calling UpdateHive for the same hive from inside it would wait forever.
Status UpdateHive(const std::string& dir, HiveFile h, const std::function<Result<bool>(Node&)>& change) {
  RETURN_IF_ERROR(MakeDirs(dir));
  RETURN_IF_ERROR(CheckWritable(dir, h));
  const std::string file = HiveFilePath(dir, h);
  // The lock needs a file of its own: the hive file is replaced by each rename, and a lock on it
  // would stay with the old file.
  const std::string lock_path = file + ".lock";
  int lfd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, HiveMode(h));
  if (lfd < 0) return Fail(ErrnoError(errno, "registry: open " + lock_path));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // closing drops the lock
  } closer{lfd};
  while (::flock(lfd, LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(ErrnoError(errno, "registry: lock " + lock_path));
  }
  // Loading must come after locking, or a change saved by another process in between would be
  // overwritten.
  ASSIGN_OR_RETURN(Node root, LoadHive(file));
  ASSIGN_OR_RETURN(bool changed, change(root));
  if (!changed) return Ok();
  std::string text;
  try {
    text = ToJSON(root).dump(2);
  } catch (const std::exception&) {
    return Fail(Error(kErrInvalidParameter));  // text that is not UTF-8
  }
  text.push_back('\n');
  return ReplaceHiveFile(file, text, HiveMode(h));
}

// A key as seen by one hive file: where it lives there.
}  // namespace parlevo::platform::hive
