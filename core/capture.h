// Capture (a directory tree into the store as a validated snapshot) and
// restore (a snapshot into a new directory that appears all at once; built in
// core/restore.cc).
//
// Capture walks through directory descriptors, never follows a link, and
// re-checks device, inode and type after every open, so an entry swapped
// during the walk fails the capture instead of being misread. Restore builds
// the tree in a fresh ".tmpXXXXXX" directory beside the destination through
// descriptor-relative calls and moves it into place with a no-replace rename;
// a failure removes the temporary directory and leaves no destination.
// Restored modes keep the permission bits only (set-id and sticky bits from
// a snapshot are dropped), and files are created exclusively, so two
// snapshot paths naming one file ("x//y", "x/y") fail the restore.
//
// Neither walk recurses: every level of depth costs one open descriptor and
// nothing on the call stack. The first capture or restore raises the soft
// limit on open files to the hard limit, and a tree deeper than that fails
// with Io (EMFILE). Nothing here keeps state: any thread may call, whatever
// its stack size, as long as the store outlives the Snapshotter.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/snapshot.h"
#include "core/store.h"

namespace verdanook::core {

// Directory names left out of a capture: at any depth, or only directly in
// the root. Files and links of such names are captured.
struct CapturePolicy {
  std::set<std::string, std::less<>> any_depth;
  std::set<std::string, std::less<>> root_only;

  // `listed` is the relative path of the directory being listed ("" for the
  // root), `name` the child directory's name.
  bool excludes(std::string_view listed, std::string_view name) const;
};

class Snapshotter {
 public:
  // The default policy: node_modules, target, .venv, venv and __pycache__ at
  // any depth.
  static Snapshotter create(const ObjectStore& store);
  Snapshotter(const ObjectStore& store, CapturePolicy policy) : store_(&store), policy_(std::move(policy)) {}

  const CapturePolicy& policy() const { return policy_; }

  // The validated snapshot of everything below `root`, file contents put
  // into the store. InvalidSnapshot when root is not a directory or an entry
  // changes while it is read, Io when root is a link or a call fails,
  // UnsupportedFileType for pipes, sockets and devices, UnsafeSymlink /
  // NonUtf8Path / UnsafePath for entries a snapshot cannot hold. Objects
  // stored before a failure stay. The contents are durable when it returns.
  Result<TreeSnapshot> capture(std::string_view root) const;
  // The same for the root `name` opened relative to the directory
  // descriptor `dir_fd` (as openat does), so that renaming an ancestor of
  // that directory cannot change which tree is read. `shown` is how messages
  // name the root.
  Result<TreeSnapshot> capture_at(int dir_fd, std::string_view name, std::string_view shown) const;
  // The same with the contents put through `batch`: they are durable once
  // the caller commits it, so several captures of one operation sync each
  // fan-out directory once, and content verified by one is not re-read by
  // the next.
  Result<TreeSnapshot> capture_at(int dir_fd, std::string_view name, std::string_view shown,
                                  ObjectStore::PutBatch& batch) const;

  // Creates `destination` holding the snapshot's tree, or fails leaving
  // nothing there (InvalidSnapshot "restore destination already exists: …"
  // when something is there at the start, DestinationExists when it appears
  // meanwhile). Missing parents are created durably.
  Result<void> restore(const TreeSnapshot& snapshot, std::string_view destination) const;
  // The same for the destination `name`, one path component, inside the
  // open directory `parent_fd`, which must exist: the temporary directory,
  // the rename and the final sync all go through parent_fd, and parent_fd's
  // own entry is the caller's to make durable. `shown` is how messages name
  // the destination. Io (EINVAL) when name is not one normal component.
  Result<void> restore_at(const TreeSnapshot& snapshot, int parent_fd, std::string_view name,
                          std::string_view shown) const;

 private:
  const ObjectStore* store_;
  CapturePolicy policy_;
};

}  // namespace verdanook::core
