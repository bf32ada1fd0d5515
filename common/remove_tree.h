// Removing a directory tree that our own code wrote, read-only parts included.
//
// Restores and staged trees may hold directories of mode 0555 or 0000 by the
// time they have to go; as an ordinary user such a directory can be neither
// listed nor emptied. So each directory gets u+rwx added before it is
// descended into. Nothing is ever followed: a link is removed as a link, and
// every directory is opened relative to its parent's descriptor with
// O_NOFOLLOW, so a link swapped in cannot lead the removal (or a mode change)
// outside the tree, and depth is not limited by PATH_MAX.
#pragma once

#include <string_view>

namespace verdanook::common {

// Removes `name` (relative to `dir_fd`; AT_FDCWD for a path) with everything
// in it. Returns 0 when nothing is left under that name (also when nothing
// was there), otherwise the first errno met; the removal goes on past a
// failure and removes what it can. Holds one descriptor per level of depth
// and recurses on nothing, so any thread may remove a tree of any depth up
// to the open-file limit (past it, EMFILE).
// A name holding a NUL fails with EINVAL. Safe from any thread.
int remove_tree_at(int dir_fd, std::string_view name);

}  // namespace verdanook::common
