/*
 * Keeps a Windows-style registry in hive files on disk. A hive, path and view are first turned
 * into layers, each naming one hive file and the path inside it; a key object stores only those
 * layers and its access mode, never the data. Reads load the hive files afresh and search the
 * layers in order, while changes go through UpdateHive, whose callback finds the node again in the
 * tree it is handed and edits it there. The folder is worked out anew for each operation from the
 * environment and the user.
 */
#include "platform/registry.hpp"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "platform/env.hpp"
#include "platform/posix/hive_file.hpp"

namespace parlevo::platform {

using namespace hive;

namespace {

constexpr std::string_view kWow = "WOW6432Node";
constexpr const char* kSystemRegistryDir = "/etc/parlevox";

// An empty path gives an empty Path, which means the hive's root. "A\B" gives {"A", "B"}; a
// leading, trailing or doubled backslash leaves an empty segment and is refused with
// kErrInvalidParameter.
Result<Path> SplitPath(std::string_view path) {
  Path out;
  if (path.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty()) return Fail(Error(kErrInvalidParameter));
    out.emplace_back(seg);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Where the 32-bit view of a 64-bit Windows redirects a path.
Path MapView(HiveFile hive, Path p, View view) {
  // In the 32-bit view, Software\Foo in the machine hive becomes Software\WOW6432Node\Foo and in
  // the user hive stays as it is, while Software\Classes\CLSID becomes
  // Software\Classes\WOW6432Node\CLSID in both. Paths outside Software are the same in both views.
  if (view != View::k32 || p.empty() || !EqualFold(p[0], "software")) return p;
  auto insert_at = [&](size_t i) {
    // A caller may already have spelled out the node; a second one would lead to a different key.
    if (p.size() > i && EqualFold(p[i], kWow)) return;
    p.insert(p.begin() + static_cast<ptrdiff_t>(i), std::string(kWow));
  };
  if (p.size() >= 2 && EqualFold(p[1], "classes")) {
    // Software\Classes itself is not redirected, only what lies below it.
    if (p.size() >= 3) insert_at(2);
  } else if (hive == HiveFile::kMachine) {
    insert_at(1);
  }
  return p;
}

// A key as one hive file holds it. Classes-root keys have two layers, the user's first.
struct Layer {
  HiveFile hive;
  Path path;
};

// The order of the result matters: lookups take the first layer that has what they want, and
// Create makes new keys in the last.
Result<std::vector<Layer>> Layers(Hive hive, std::string_view path, View view) {
  ASSIGN_OR_RETURN(Path p, SplitPath(path));
  switch (hive) {
    case Hive::kLocalMachine: return std::vector<Layer>{{HiveFile::kMachine, MapView(HiveFile::kMachine, p, view)}};
    case Hive::kCurrentUser: return std::vector<Layer>{{HiveFile::kUser, MapView(HiveFile::kUser, p, view)}};
    case Hive::kClassesRoot: {
      // The prefix goes on before MapView runs, because MapView recognises class keys by their
      // Software\Classes start.
      Path full{"Software", "Classes"};
      full.insert(full.end(), p.begin(), p.end());
      return std::vector<Layer>{{HiveFile::kUser, MapView(HiveFile::kUser, full, view)},
                                {HiveFile::kMachine, MapView(HiveFile::kMachine, full, view)}};
    }
  }
  return Fail(Error(kErrInvalidParameter));
}

}  // namespace

// The folder of one hive's file. A user's own processes keep their user hive in their config
// folder; the machine hive is the one a root service wrote in /etc/parlevox whenever it exists
// (readable by every user, writable by root only, like HKEY_LOCAL_MACHINE), else the user's own.
static std::string HiveDir(HiveFile h) {
  // The override applies to both hives and comes before the root check, so it works for root too.
  if (auto d = Getenv("PARLEVO_REGISTRY_DIR"); d && !d->empty()) return *d;
  if (IsRoot()) return kSystemRegistryDir;
  if (h == HiveFile::kMachine && ::access(HiveFilePath(kSystemRegistryDir, HiveFile::kMachine).c_str(), R_OK) == 0)
    return kSystemRegistryDir;
  return RegistryDir();
}

// Holds no tree and no open file, so a key can vanish between two calls; the methods then report
// ErrKeyDeleted.
struct RegistryKey::Impl {
  std::vector<Layer> layers;  // in lookup order
  Access access = Access::kRead;

  // The layers' hives as they are now; a layer whose key is gone has no node.
  struct Snapshot {
    Node machine, user;
    // The pointer leads into this snapshot, so the snapshot must outlive it and whatever Find
    // returns from it.
    Node* Of(HiveFile h) { return h == HiveFile::kMachine ? &machine : &user; }
  };
  Result<Snapshot> Read() const {
    Snapshot s;
    bool want_machine = false, want_user = false;
    // Collects the hives first, so that each file is loaded at most once and a hive no layer names
    // is not loaded at all.
    for (const Layer& l : layers) (l.hive == HiveFile::kMachine ? want_machine : want_user) = true;
    if (want_machine) { ASSIGN_OR_RETURN(s.machine, LoadHive(HiveFilePath(HiveDir(HiveFile::kMachine), HiveFile::kMachine))); }
    if (want_user) { ASSIGN_OR_RETURN(s.user, LoadHive(HiveFilePath(HiveDir(HiveFile::kUser), HiveFile::kUser))); }
    return s;
  }
  // The key's nodes that exist, in lookup order; ErrKeyDeleted when none does.
  Result<std::vector<Node*>> Nodes(Snapshot& s) const {
    std::vector<Node*> out;
    for (const Layer& l : layers)
      if (Node* n = Find(*s.Of(l.hive), l.path)) out.push_back(n);
    if (out.empty()) return Fail(Error(ErrKeyDeleted));
    return out;
  }

  // Applies change to the key in the first layer that holds it.
  Status Write(const std::function<Result<bool>(Node&)>& change) {
    // Access is checked here, at the first change, and not by the setters themselves.
    if (access != Access::kReadWrite) return Fail(Error(ErrAccessDenied));
    std::optional<Layer> target;
    // A single layer needs no search beforehand: the callback below reports a missing key by
    // itself.
    if (layers.size() == 1) {
      target = layers[0];
    } else {
      // This snapshot only picks the layer. The change is made in the tree UpdateHive passes in,
      // where the key is looked up again because it may have been deleted in between.
      ASSIGN_OR_RETURN(Snapshot s, Read());
      for (const Layer& l : layers)
        if (Find(*s.Of(l.hive), l.path) != nullptr) {
          target = l;
          break;
        }
      if (!target) return Fail(Error(ErrKeyDeleted));
    }
    return UpdateHive(HiveDir(target->hive), target->hive, [&](Node& root) -> Result<bool> {
      Node* n = Find(root, target->path);
      if (n == nullptr) return Fail(Error(ErrKeyDeleted));
      return change(*n);
    });
  }
};

std::string_view HiveName(Hive hive) {
  switch (hive) {
    case Hive::kLocalMachine: return "HKEY_LOCAL_MACHINE";
    case Hive::kCurrentUser: return "HKEY_CURRENT_USER";
    case Hive::kClassesRoot: return "HKEY_CLASSES_ROOT";
  }
  return "";
}

std::string RegistryDir() {
  if (auto d = Getenv("PARLEVO_REGISTRY_DIR"); d && !d->empty()) return *d;
  if (IsRoot()) return kSystemRegistryDir;
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask; otherwise the folder would depend
  // on the working directory.
  if (auto x = Getenv("XDG_CONFIG_HOME"); x && !x->empty() && x->front() == '/') return *x + "/parlevox";
  return HomeDir() + "/.config/parlevox";
}

std::string RegistryPlace() { return "registry folder " + RegistryDir(); }

RegistryKey::RegistryKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;
// After this, as after a move, impl_ is null and the value and listing methods fail with
// kErrInvalidParameter.
void RegistryKey::Close() { impl_.reset(); }

Result<RegistryKey> RegistryKey::Open(Hive hive, std::string_view path, Access access, View view) {
  auto impl = std::make_unique<Impl>();
  impl->access = access;
  ASSIGN_OR_RETURN(impl->layers, Layers(hive, path, view));
  ASSIGN_OR_RETURN(Impl::Snapshot s, impl->Read());
  // A key that no layer holds was never opened, so ErrKeyDeleted from Nodes becomes ErrNotFound.
  if (!impl->Nodes(s)) return Fail(Error(ErrNotFound));
  // With one layer the file to be written is already known, so a lack of write permission shows up
  // here and not at the first Set call. For class keys Write picks the layer later.
  if (access == Access::kReadWrite && impl->layers.size() == 1)
    RETURN_IF_ERROR(CheckWritable(HiveDir(impl->layers[0].hive), impl->layers[0].hive));
  return RegistryKey(std::move(impl));
}

Result<RegistryKey> RegistryKey::Create(Hive hive, std::string_view path, Access access, View view, bool* created) {
  auto impl = std::make_unique<Impl>();
  impl->access = access;
  ASSIGN_OR_RETURN(impl->layers, Layers(hive, path, view));
  {
    // An existing key is opened where it is (for classes, in either hive); a new one is made in
    // the last layer, which for classes is the machine's.
    ASSIGN_OR_RETURN(Impl::Snapshot s, impl->Read());
    if (impl->Nodes(s)) {
      if (access == Access::kReadWrite && impl->layers.size() == 1)
        RETURN_IF_ERROR(CheckWritable(HiveDir(impl->layers[0].hive), impl->layers[0].hive));
      if (created) *created = false;
      return RegistryKey(std::move(impl));
    }
  }
  // The reference points into impl, so impl may be moved into the result only after the update is
  // done.
  const Layer& target = impl->layers.back();
  bool made = false;
  RETURN_IF_ERROR(UpdateHive(HiveDir(target.hive), target.hive, [&](Node& root) -> Result<bool> {
    Node* n = &root;
    // Walks down from the root and adds what is missing: for Software\A\B with only Software
    // present, A and then B are added and made becomes true.
    for (const std::string& seg : target.path) {
      Node* c = n->Child(seg);
      if (c == nullptr) {
        n->keys.push_back(Node{.name = seg});
        // Points at the stored node, not at the temporary that was pushed, so the next segment is
        // added inside the tree.
        c = &n->keys.back();
        made = true;
      }
      n = c;
    }
    return made;
  }));
  // Still false if the key appeared between the snapshot above and the update, since then nothing
  // had to be added.
  if (created) *created = made;
  return RegistryKey(std::move(impl));
}

// The first layer that has the name wins, so for class keys a user's value hides the machine's,
// and a name missing from the user's layer is still found in the machine's.
Result<RegistryValue> RegistryKey::GetValue(std::string_view name) const {
  if (!impl_) return Fail(Error(kErrInvalidParameter));
  ASSIGN_OR_RETURN(Impl::Snapshot s, impl_->Read());
  ASSIGN_OR_RETURN(std::vector<Node*> nodes, impl_->Nodes(s));
  for (Node* n : nodes)
    if (RegistryValue* v = n->Value(name)) return *v;
  return Fail(Error(ErrNotFound));
}

Result<std::string> RegistryKey::GetString(std::string_view name) const {
  ASSIGN_OR_RETURN(RegistryValue v, GetValue(name));
  if (v.type != ValueType::kString) return Fail(Error(ErrUnexpectedType));
  return v.text;
}

// Accepts both integer widths, so a caller need not know whether SetDword or SetQword stored the
// value.
Result<uint64_t> RegistryKey::GetInteger(std::string_view name) const {
  ASSIGN_OR_RETURN(RegistryValue v, GetValue(name));
  if (v.type != ValueType::kDword && v.type != ValueType::kQword) return Fail(Error(ErrUnexpectedType));
  return v.number;
}

namespace {
// Replaces the whole value, type included, when the name exists in any case. It returns true even
// if the new content equals the old.
Result<bool> PutValue(Node& n, RegistryValue v) {
  if (RegistryValue* old = n.Value(v.name)) {
    v.name = old->name;  // the name keeps the case it was created with
    *old = std::move(v);
  } else {
    n.values.push_back(std::move(v));
  }
  return true;
}
}  // namespace

Status RegistryKey::SetString(std::string_view name, std::string_view value) {
  if (!impl_) return Fail(Error(kErrInvalidParameter));
  RegistryValue v{.name = std::string(name), .type = ValueType::kString, .text = std::string(value)};
  return impl_->Write([&](Node& n) { return PutValue(n, v); });
}

Status RegistryKey::SetDword(std::string_view name, uint32_t value) {
  if (!impl_) return Fail(Error(kErrInvalidParameter));
  RegistryValue v{.name = std::string(name), .type = ValueType::kDword, .number = value};
  return impl_->Write([&](Node& n) { return PutValue(n, v); });
}

Status RegistryKey::SetQword(std::string_view name, uint64_t value) {
  if (!impl_) return Fail(Error(kErrInvalidParameter));
  RegistryValue v{.name = std::string(name), .type = ValueType::kQword, .number = value};
  return impl_->Write([&](Node& n) { return PutValue(n, v); });
}

// Searches only the layer Write picks, the first that holds the key. For a class key present in
// both hives, a value that only the machine's copy has gives ErrNotFound, although GetValue finds
// it.
Status RegistryKey::DeleteValue(std::string_view name) {
  if (!impl_) return Fail(Error(kErrInvalidParameter));
  return impl_->Write([&](Node& n) -> Result<bool> {
    auto it = std::find_if(n.values.begin(), n.values.end(), [&](const RegistryValue& v) { return EqualFold(v.name, name); });
    if (it == n.values.end()) return Fail(Error(ErrNotFound));
    n.values.erase(it);
    return true;
  });
}

// Merges the layers' names without regard to case; a name found in both keeps the spelling of the
// first layer. Sorting comes last because the layers are appended one after the other.
Result<std::vector<std::string>> RegistryKey::SubKeyNames() const {
  if (!impl_) return Fail(Error(kErrInvalidParameter));
  ASSIGN_OR_RETURN(Impl::Snapshot s, impl_->Read());
  ASSIGN_OR_RETURN(std::vector<Node*> nodes, impl_->Nodes(s));
  std::vector<std::string> out;
  for (Node* n : nodes)
    for (const Node& k : n->keys)
      if (std::none_of(out.begin(), out.end(), [&](const std::string& o) { return EqualFold(o, k.name); }))
        out.push_back(k.name);
  std::sort(out.begin(), out.end(), LessFold);
  return out;
}

// Merged like SubKeyNames but left unsorted: stored order, first layer first.
Result<std::vector<std::string>> RegistryKey::ValueNames() const {
  if (!impl_) return Fail(Error(kErrInvalidParameter));
  ASSIGN_OR_RETURN(Impl::Snapshot s, impl_->Read());
  ASSIGN_OR_RETURN(std::vector<Node*> nodes, impl_->Nodes(s));
  std::vector<std::string> out;
  for (Node* n : nodes)
    for (const RegistryValue& v : n->values)
      if (std::none_of(out.begin(), out.end(), [&](const std::string& o) { return EqualFold(o, v.name); }))
        out.push_back(v.name);
  return out;
}

// Deletes from the first layer that holds the key and stops there, so a class key present in both
// hives remains visible through the machine's copy.
Status DeleteRegistryKey(Hive hive, std::string_view path, View view) {
  ASSIGN_OR_RETURN(std::vector<Layer> layers, Layers(hive, path, view));
  for (const Layer& l : layers) {
    if (l.path.empty()) return Fail(Error(ErrAccessDenied));  // a hive's root stays
    // Tells "deleted here" from "not in this layer", since UpdateHive succeeds in either case.
    bool found = false;
    Status s = UpdateHive(HiveDir(l.hive), l.hive, [&](Node& root) -> Result<bool> {
      // The root check above guarantees at least one segment, so end() - 1 is valid.
      Path parent_path(l.path.begin(), l.path.end() - 1);
      Node* parent = Find(root, parent_path);
      if (parent == nullptr) return false;
      auto it = std::find_if(parent->keys.begin(), parent->keys.end(),
                             [&](const Node& k) { return EqualFold(k.name, l.path.back()); });
      if (it == parent->keys.end()) return false;
      found = true;
      // A key with subkeys is refused, so callers must delete from the leaves upwards. Values do
      // not prevent deletion.
      if (!it->keys.empty()) return Fail(Error(ErrAccessDenied));
      parent->keys.erase(it);
      return true;
    });
    if (!s) return s;
    if (found) return Ok();
  }
  return Fail(Error(ErrNotFound));
}

}  // namespace parlevo::platform
