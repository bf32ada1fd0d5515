// Every limit of the core library in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace verdanook::core {

// One buffer of this size serves a whole read, copy, put or verification, so
// files and objects of any size need constant memory.
inline constexpr size_t kIoChunk = 64 * 1024;

// The largest snapshot text read back: several million entries, and a
// bound on the memory that naming some other stored object can cost.
inline constexpr uint64_t kMaxSnapshotBytes = uint64_t{1} << 30;

// Bytes one copy_file_range call may move while capturing or restoring.
inline constexpr size_t kKernelCopyChunk = 16 * kIoChunk;

// Linux's MAXSYMLINKS: a longer chain fails with ELOOP in the kernel.
inline constexpr int kMaxLinkHops = 40;

// Temporary names while capturing: random characters, and tries before
// giving up on a directory crowded with names taken.
inline constexpr size_t kTemporaryNameLength = 6;
inline constexpr int kTemporaryNameAttempts = 100;

// Written files and finished directories held open before they are synced
// together; far below any usual descriptor limit even with one descriptor per
// directory level beside them.
inline constexpr size_t kSyncBatch = 128;

// Objects verified ahead of the one being copied or streamed, and the
// threads that verify them: enough to hide hashing behind writing, few
// enough to leave cores to the rest of the machine.
inline constexpr size_t kVerifyAheadWindow = 16;
inline constexpr uint64_t kVerifyAheadMinBytes = 256 * 1024;
inline constexpr size_t kVerifyThreads = 3;

}  // namespace verdanook::core
