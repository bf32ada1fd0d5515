// Splitting a path into components, with the rules the snapshot format uses:
// empty components ("//") and a trailing "/" are ignored, "." is ignored
// except as the very first component (a current-directory component), ".."
// is a parent component, a leading "/" is a root component, and everything
// else is a normal name. So a//b, a/./b and a/b/ all are {a, b}, while ./a
// starts with a current-directory component.
//
// std::filesystem does not follow these rules ("x/y/." has the file name "."
// there); everything in this project that splits a path goes through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace verdanook::common {

enum class ComponentKind { Root, CurDir, ParentDir, Normal };

struct Component {
  ComponentKind kind;
  std::string_view text;  // "/", ".", ".." or the name; views into the path
  bool operator==(const Component&) const = default;
};

std::vector<Component> path_components(std::string_view path);

// True when `path` is non-empty and every component is a normal name.
bool all_normal_components(std::string_view path);

// A path that stays below the directory it is taken relative to: no NUL
// (which a system call would cut short) and only normal names.
bool is_safe_relative_path(std::string_view path);

// `directory` joined with `name` by one "/": "" joins to `name` itself and a
// trailing "/" is not doubled ("a" + "b" is "a/b", "/" + "b" is "/b").
std::string join_path(std::string_view directory, std::string_view name);

// The path made of every component but the last, or nullopt when there is
// no component or the last one is the root. "a" gives "", "/a" gives "/",
// "a/b/" gives "a", "./a" gives ".".
std::optional<std::string> parent_path(std::string_view path);

// The last component when it is a normal name; nullopt otherwise
// ("a/.." and "/" have none).
std::optional<std::string_view> file_name(std::string_view path);

// Joins components back into a path ("/" root, then names separated by "/").
std::string join_components(const std::vector<Component>& components);

}  // namespace verdanook::common
