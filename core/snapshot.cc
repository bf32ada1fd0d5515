#include "core/snapshot.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/file_read.h"
#include "common/fs_sys.h"
#include "common/hex.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/path_components.h"
#include "common/utf8.h"
#include "core/limits.h"

namespace verdanook::core {

namespace json = common::json;
using common::Component;
using common::ComponentKind;

namespace {

// In the order of EntryKind's alternatives.
enum class KindTag { Directory, File, Symlink };
constexpr std::array<common::json::Variant<KindTag>, 3> kKinds{
    {{"directory", KindTag::Directory}, {"file", KindTag::File}, {"symlink", KindTag::Symlink}}};

// ---- Writing ------------------------------------------------------------

void write_entry(json::Writer& w, const TreeEntry& entry) {
  w.begin_object().key("path").string(entry.path).key("mode").unsigned_integer(entry.mode);
  w.key("kind").begin_object().key("kind").string(kKinds[entry.kind.index()].name);
  if (const auto* file = std::get_if<FileKind>(&entry.kind)) {
    w.key("digest").string(file->digest.to_hex()).key("length").unsigned_integer(file->length);
  } else if (const auto* link = std::get_if<SymlinkKind>(&entry.kind)) {
    w.key("target").string(link->target);
  }
  w.end_object().end_object();
}

// Room for the whole text up front: snapshots run to hundreds of thousands
// of entries and are written in one piece.
size_t estimated_size(const TreeSnapshot& s) {
  size_t n = 64;
  for (const TreeEntry& e : s.entries) {
    n += e.path.size() + 48;
    if (std::holds_alternative<FileKind>(e.kind)) n += 100;
    if (const auto* link = std::get_if<SymlinkKind>(&e.kind)) n += link->target.size() + 16;
  }
  for (const std::string& p : s.excluded_paths) n += p.size() + 3;
  return n + n / 16;  // a little for escapes
}

// ---- Reading ------------------------------------------------------------

using json::fail;
using json::read_field;

json::Result<EntryKind> read_kind(const json::Value& v) {
  auto tag = json::read_tag(v, "kind", kKinds, "internally tagged enum EntryKind");
  if (!tag) return fail(tag);
  switch (*tag) {
    case KindTag::Directory: return DirectoryKind{};
    case KindTag::File: {
      auto record = json::Record::read(v, "struct variant EntryKind::File", {"digest", "length"});
      if (!record) return fail(record);
      auto digest = read_field(*record, "digest", read_digest);
      if (!digest) return fail(digest);
      auto length = read_field(*record, "length", json::read_u64);
      if (!length) return fail(length);
      return FileKind{*digest, *length};
    }
    case KindTag::Symlink: {
      auto record = json::Record::read(v, "struct variant EntryKind::Symlink", {"target"});
      if (!record) return fail(record);
      auto target = read_field(*record, "target", json::read_string);
      if (!target) return fail(target);
      return SymlinkKind{std::move(*target)};
    }
  }
  std::unreachable();  // read_tag returns only the table's values
}

json::Result<TreeEntry> read_entry(const json::Value& v) {
  auto record = json::Record::read(v, "struct TreeEntry", {"path", "mode", "kind"});
  if (!record) return fail(record);
  auto path = read_field(*record, "path", json::read_string);
  if (!path) return fail(path);
  auto mode = read_field(*record, "mode", json::read_u32);
  if (!mode) return fail(mode);
  auto kind = read_field(*record, "kind", read_kind);
  if (!kind) return fail(kind);
  return TreeEntry{std::move(*path), *mode, std::move(*kind)};
}

using json::read_sequence;

json::Result<TreeSnapshot> read_snapshot(const json::Value& v) {
  auto record = json::Record::read(v, "struct TreeSnapshot", {"schema_version", "entries", "excluded_paths"});
  if (!record) return fail(record);
  auto version = read_field(*record, "schema_version", json::read_u32);
  if (!version) return fail(version);
  auto entries =
      read_field(*record, "entries", [](const json::Value& x) { return read_sequence<TreeEntry>(x, read_entry); });
  if (!entries) return fail(entries);
  auto excluded = read_field(*record, "excluded_paths",
                             [](const json::Value& x) { return read_sequence<std::string>(x, json::read_string); });
  if (!excluded) return fail(excluded);
  TreeSnapshot out;
  out.schema_version = *version;
  out.entries = std::move(*entries);
  out.excluded_paths = std::move(*excluded);
  return out;
}

// ---- Validation ---------------------------------------------------------

std::unexpected<Error> unsafe_symlink(const TreeEntry& entry) {
  return std::unexpected(Error::unsafe_symlink(entry.path, std::get<SymlinkKind>(entry.kind).target));
}

const TreeEntry* find_entry(const std::vector<TreeEntry>& sorted, std::string_view path) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), path,
                             [](const TreeEntry& e, std::string_view p) { return std::string_view(e.path) < p; });
  return it != sorted.end() && it->path == path ? &*it : nullptr;
}

// Looks up every proper ancestor of `entry` (split into `parts`) in turn:
// each must be present under exactly the text built from the leading
// components, and be a directory.
Result<void> check_each_ancestor(const std::vector<TreeEntry>& entries, const TreeEntry& entry,
                                 const std::vector<Component>& parts) {
  std::string ancestor;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) ancestor += '/';
    ancestor += parts[i].text;
    const TreeEntry* found = find_entry(entries, ancestor);
    if (!found) {
      return std::unexpected(
          Error::invalid_snapshot("`" + entry.path + "` has a missing directory ancestor `" + ancestor + "`"));
    }
    if (!found->is_directory()) {
      return std::unexpected(
          Error::invalid_snapshot("`" + entry.path + "` has a non-directory ancestor `" + ancestor + "`"));
    }
  }
  return {};
}

// Every proper ancestor, built from the leading components, must be present
// under exactly that text and be a directory. An entry whose parent is such
// a directory and was itself found sound earlier in the list has sound
// ancestors too, so only its parent is looked up; walking every ancestor of
// every entry would cost the cube of the depth on a deep chain. The full
// walk is kept for the rest, so the first bad ancestor is still the one
// named.
Result<void> check_ancestors(const std::vector<TreeEntry>& entries) {
  std::vector<bool> sound(entries.size(), false);
  std::string ancestor;
  for (size_t index = 0; index < entries.size(); ++index) {
    const TreeEntry& entry = entries[index];
    std::vector<Component> parts = common::path_components(entry.path);
    ancestor.clear();
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      if (i > 0) ancestor += '/';
      ancestor += parts[i].text;
    }
    if (parts.size() > 1) {
      const TreeEntry* parent = find_entry(entries, ancestor);
      if (!parent || !parent->is_directory() || !sound[static_cast<size_t>(parent - entries.data())]) {
        if (auto r = check_each_ancestor(entries, entry, parts); !r) return r;
      }
    }
    sound[index] = true;
  }
  return {};
}

// Resolves link targets through the snapshot's own links, the way the
// kernel would once the tree is on disk: a link met on the way (in the
// middle or at the end) is replaced by its own target, resolved from its own
// directory. The lexical check alone lets a chain escape: with a/b -> "..",
// the link c -> "a/b/.." names the root's parent.
//
// Positions live in a trie holding only the links and their ancestors;
// names outside it cannot lead to a link, so a position is a trie node plus
// a count of plain components below it. Each link's resolution depends only
// on the link, so it is computed once and reused by every link that passes
// through it.
class LinkResolver {
 public:
  explicit LinkResolver(const std::vector<TreeEntry>& entries);

  // The first link, in list order, whose target leaves the root, or nullptr.
  const TreeEntry* first_escaping();

 private:
  // Dead: the kernel would give up with ELOOP (a loop, or more than 40 links
  // followed), so nothing can be reached through the link at all.
  enum class Outcome { Inside, Escapes, Dead, TooDeep };
  enum class State { Unknown, Active, Inside, Escapes, Dead };

  struct Position {
    uint32_t node = 0;
    uint64_t below = 0;  // plain components below `node`
  };
  struct Node {
    uint32_t parent = 0;
    int32_t link = -1;  // index into links_ when a link sits here
  };
  struct Link {
    const TreeEntry* entry;
    uint32_t directory;
    State state = State::Unknown;
    Position resolved;
    int hops = 0;  // links followed, nested ones included
  };
  struct ChildKey {
    uint32_t parent;
    std::string_view name;
    bool operator==(const ChildKey&) const = default;
  };
  struct ChildKeyHash {
    size_t operator()(const ChildKey& k) const {
      size_t h = std::hash<std::string_view>{}(k.name);
      return h ^ (k.parent + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
  };

  uint32_t child(uint32_t parent, std::string_view name);
  Outcome resolve(size_t link, int nesting);

  std::vector<Node> nodes_;
  std::vector<Link> links_;
  std::unordered_map<ChildKey, uint32_t, ChildKeyHash> children_;
};

LinkResolver::LinkResolver(const std::vector<TreeEntry>& entries) {
  nodes_.push_back(Node{});  // the root
  for (const TreeEntry& entry : entries) {
    if (!std::holds_alternative<SymlinkKind>(entry.kind)) continue;
    std::vector<Component> parts = common::path_components(entry.path);
    uint32_t directory = 0;
    for (size_t i = 0; i + 1 < parts.size(); ++i) directory = child(directory, parts[i].text);
    uint32_t node = child(directory, parts.back().text);
    // Paths such as x//y and x/y share a node; restore refuses to create
    // both, so the first link there stands for the place.
    if (nodes_[node].link < 0) nodes_[node].link = static_cast<int32_t>(links_.size());
    links_.push_back(Link{&entry, directory, State::Unknown, Position{}, 0});
  }
}

uint32_t LinkResolver::child(uint32_t parent, std::string_view name) {
  auto [it, inserted] = children_.try_emplace(ChildKey{parent, name}, static_cast<uint32_t>(nodes_.size()));
  if (inserted) nodes_.push_back(Node{parent, -1});
  return it->second;
}

const TreeEntry* LinkResolver::first_escaping() {
  for (size_t i = 0; i < links_.size(); ++i) {
    if (resolve(i, 0) == Outcome::Escapes) return links_[i].entry;
  }
  return nullptr;
}

// `nesting` counts the resolutions in progress above this one; each of them
// has followed at least one link, so past the hop limit the outermost one is
// dead whatever this one finds. That answer belongs to the outer link, not
// to this one, so it is not remembered.
LinkResolver::Outcome LinkResolver::resolve(size_t index, int nesting) {
  Link& link = links_[index];
  switch (link.state) {
    case State::Inside: return Outcome::Inside;
    case State::Escapes: return Outcome::Escapes;
    case State::Dead:
    case State::Active:  // a loop
      return Outcome::Dead;
    case State::Unknown: break;
  }
  if (nesting > kMaxLinkHops) return Outcome::TooDeep;
  link.state = State::Active;

  Position at{link.directory, 0};
  int hops = 0;
  Outcome outcome = Outcome::Inside;
  for (const Component& c : common::path_components(std::get<SymlinkKind>(link.entry->kind).target)) {
    if (c.kind == ComponentKind::Root) {
      outcome = Outcome::Escapes;
    } else if (c.kind == ComponentKind::ParentDir) {
      if (at.below > 0) {
        --at.below;
      } else if (at.node == 0) {
        outcome = Outcome::Escapes;
      } else {
        at.node = nodes_[at.node].parent;
      }
    } else if (c.kind == ComponentKind::Normal) {
      if (at.below > 0) {
        ++at.below;
        continue;
      }
      auto it = children_.find(ChildKey{at.node, c.text});
      if (it == children_.end()) {
        at.below = 1;
        continue;
      }
      int32_t next = nodes_[it->second].link;
      if (next < 0) {
        at.node = it->second;
        continue;
      }
      outcome = resolve(static_cast<size_t>(next), nesting + 1);
      if (outcome == Outcome::Inside) {
        hops += 1 + links_[next].hops;
        if (hops > kMaxLinkHops) outcome = Outcome::Dead;
        at = links_[next].resolved;
      }
    }
    if (outcome != Outcome::Inside) break;
  }

  if (outcome == Outcome::TooDeep) {
    link.state = State::Unknown;
    return outcome;
  }
  link.state = outcome == Outcome::Inside ? State::Inside : outcome == Outcome::Escapes ? State::Escapes : State::Dead;
  link.resolved = at;
  link.hops = hops;
  return outcome;
}

}  // namespace

// ---- Public interface ---------------------------------------------------

Result<void> append_entry_json(std::string& out, const TreeEntry& entry) {
  json::Writer w(out);
  write_entry(w, entry);
  if (auto r = w.finish(); !r) return std::unexpected(Error::json(std::move(r.error())));
  return {};
}

Result<std::string> TreeSnapshot::to_json() const {
  std::string out;
  out.reserve(estimated_size(*this));
  json::Writer w(out);
  w.begin_object().key("schema_version").unsigned_integer(schema_version);
  w.key("entries").begin_array();
  for (const TreeEntry& entry : entries) write_entry(w, entry);
  w.end_array().key("excluded_paths").begin_array();
  for (const std::string& path : excluded_paths) w.string(path);
  w.end_array().end_object();
  if (auto r = w.finish(); !r) return std::unexpected(Error::json(std::move(r.error())));
  return out;
}

Result<Digest> TreeSnapshot::digest() const {
  auto text = to_json();
  if (!text) return std::unexpected(std::move(text.error()));
  return Digest::of_bytes(*text);
}

Result<TreeSnapshot> TreeSnapshot::from_json(std::string_view text) {
  if (auto compact = from_compact_json(text)) return std::move(*compact);
  return from_any_json(text);
}

Result<TreeSnapshot> TreeSnapshot::from_any_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(Error::json(std::move(value.error())));
  auto snapshot = read_snapshot(*value);
  if (!snapshot) return std::unexpected(Error::json(std::move(snapshot.error())));
  return std::move(*snapshot);
}

Result<TreeSnapshot> TreeSnapshot::read_from_fd(int fd) {
  auto text = common::read_at_most(fd, kMaxSnapshotBytes);
  if (!text) return std::unexpected(Error::io(std::move(text).error()));
  return from_json(*text);
}

Result<void> TreeSnapshot::validate() const {
  if (schema_version != kSchemaVersion) {
    return std::unexpected(Error::invalid_snapshot("unsupported tree schema " + std::to_string(schema_version)));
  }

  bool any_link = false;
  const std::string* previous = nullptr;
  for (const TreeEntry& entry : entries) {
    // A NUL would cut the path short at the first system call (".." + NUL
    // names the parent); it is a normal name to the component rules.
    if (!common::is_safe_relative_path(entry.path)) {
      return std::unexpected(Error::unsafe_path(entry.path));
    }
    if (const auto* link = std::get_if<SymlinkKind>(&entry.kind)) {
      if (common::has_nul(link->target) || !validate_symlink(entry.path, link->target)) return unsafe_symlink(entry);
      any_link = true;
    }
    if (previous && entry.path <= *previous) {
      return std::unexpected(Error::invalid_snapshot("entries must be unique and sorted by path"));
    }
    previous = &entry.path;
  }

  if (auto r = check_ancestors(entries); !r) return r;

  if (any_link) {
    LinkResolver resolver(entries);
    if (const TreeEntry* escaping = resolver.first_escaping()) return unsafe_symlink(*escaping);
  }
  return {};
}

Result<std::string> portable_path(std::string_view relative) {
  if (relative.empty()) return std::unexpected(Error::unsafe_path(std::string(relative)));
  std::vector<Component> parts = common::path_components(relative);
  for (const Component& c : parts) {
    if (c.kind != ComponentKind::Normal) return std::unexpected(Error::unsafe_path(std::string(relative)));
  }
  std::string out;
  out.reserve(relative.size());
  for (const Component& c : parts) {
    if (!common::is_valid_utf8(c.text)) return std::unexpected(Error::non_utf8_path(std::string(relative)));
    if (!out.empty()) out += '/';
    out += c.text;
  }
  return out;
}

Result<void> validate_symlink(std::string_view link_path, std::string_view target) {
  auto escapes = [&] { return std::unexpected(Error::unsafe_symlink(std::string(link_path), std::string(target))); };
  if (target.empty()) return escapes();
  // The directories between the root and the link.
  size_t link_components = common::path_components(link_path).size();
  size_t depth = link_components > 0 ? link_components - 1 : 0;
  for (const Component& c : common::path_components(target)) {
    switch (c.kind) {
      case ComponentKind::Root: return escapes();
      case ComponentKind::ParentDir:
        if (depth == 0) return escapes();
        --depth;
        break;
      case ComponentKind::Normal: ++depth; break;
      case ComponentKind::CurDir: break;
    }
  }
  return {};
}

}  // namespace verdanook::core
