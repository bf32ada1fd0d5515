// What capture and restore share about directory descriptors: how a
// directory of a tree is opened, and the open-file limit their walks need.
//
// Both walks keep no recursion on depth: the only cost of a level is one
// open descriptor, so the depth they reach is bounded by the open-file limit
// alone, and going past it fails with Io (EMFILE).
#pragma once

#include <fcntl.h>

namespace verdanook::core {

// Never follows a link, never leaks into a child.
inline constexpr int kTreeDirectoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// Raises the soft limit on open files to the hard limit, once per process,
// so that a deep tree is not cut short by a low default. Thread-safe.
void raise_descriptor_limit();

}  // namespace verdanook::core
