/*
 * Splits a path into typed components (root, current directory, parent, normal name), each a view
 * into the caller's string, by the rules in the header. Every other function here works on that
 * split: the checks look at component kinds, parent_path and file_name drop or take the last one,
 * and join_components rebuilds a path from them.
 */
#include "common/path_components.h"

#include "common/fs_sys.h"

namespace verdanook::common {

std::vector<Component> path_components(std::string_view path) {
  std::vector<Component> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({ComponentKind::Root, path.substr(0, 1)});
    i = 1;
  }
  bool first = true;
  // The bound is <=, not <, so one more pass runs after a trailing "/" and on an empty path; that
  // pass yields an empty part, which adds nothing. For "a/", the passes give "a" and then "".
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (part == ".") {
      // Only a leading "." of a relative path counts.
      if (first && out.empty()) out.push_back({ComponentKind::CurDir, part});
    } else if (part == "..") {
      out.push_back({ComponentKind::ParentDir, part});
    } else if (!part.empty()) {
      out.push_back({ComponentKind::Normal, part});
    }
    // A "." is itself non-empty, so it also clears `first`. In "././a" only the first "." is kept,
    // and in "/./x" the root already in `out` blocks it.
    if (!part.empty()) first = false;
    // This can reach path.size() + 1, which ends the loop.
    i = end + 1;
  }
  return out;
}

bool all_normal_components(std::string_view path) {
  // An empty path has no components at all, so it is rejected here rather than passing the loop
  // vacuously.
  if (path.empty()) return false;
  for (const Component& c : path_components(path)) {
    if (c.kind != ComponentKind::Normal) return false;
  }
  return true;
}

// The NUL check runs first, so a name with an embedded NUL is rejected before it is split.
bool is_safe_relative_path(std::string_view path) { return !has_nul(path) && all_normal_components(path); }

std::string join_path(std::string_view directory, std::string_view name) {
  std::string out;
  out.reserve(directory.size() + 1 + name.size());
  out += directory;
  // An empty directory gets no "/", so the name stays relative. A name that is itself empty still
  // gets the separator: "a" + "" is "a/".
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string join_components(const std::vector<Component>& components) {
  std::string out;
  for (const Component& c : components) {
    if (c.kind == ComponentKind::Root) {
      // assign, not append: a root resets the output to "/". The next name then joins without a
      // doubled slash, because the check below sees the trailing "/".
      out.assign(1, '/');
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += c.text;
  }
  return out;
}

std::optional<std::string> parent_path(std::string_view path) {
  std::vector<Component> parts = path_components(path);
  // Both an empty path and "/" alone have no parent. Only the root can be the last component, so
  // "a/.." still gives "a".
  if (parts.empty() || parts.back().kind == ComponentKind::Root) return std::nullopt;
  parts.pop_back();
  // Popping the only component leaves nothing to join, so "a" and ".." give "".
  return join_components(parts);
}

std::optional<std::string_view> file_name(std::string_view path) {
  std::vector<Component> parts = path_components(path);
  if (parts.empty() || parts.back().kind != ComponentKind::Normal) return std::nullopt;
  // The view points into `path`, not into the local vector, so it stays valid as long as the
  // caller's string does.
  return parts.back().text;
}

}  // namespace verdanook::common
