// What capture and restore share about directory descriptors: how a
// directory of a tree is opened, and the open-file limit their walks need.
//
// Both walks keep no recursion on depth: the only cost of a level is one
// open descriptor, so the depth they reach is bounded by the open-file limit
// alone, and going past it fails with Io (EMFILE).
#pragma once

#include <fcntl.h>

#include "common/descriptor_limit.h"

namespace verdanook::core {

// Never follows a link, never leaks into a child.
inline constexpr int kTreeDirectoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// Raised once per process, so that a deep tree is not cut short by a low
// default.
using common::raise_descriptor_limit;

}  // namespace verdanook::core
