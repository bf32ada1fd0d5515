// unpack of arbitrary bytes must end in a snapshot or an error, never a
// crash, a leak or an escaping exception; a snapshot it accepts must restore
// or fail cleanly too. The store lives on tmpfs and starts empty for every
// input, so syncs stay cheap and no input depends on an earlier one.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/capture.h"
#include "core/store.h"
#include "workspace/archive.h"
#include "workspace/stream.h"

namespace {

const std::string& work_dir() {
  static const std::string dir = [] {
    const char* shm = "/dev/shm";
    std::string base = ::access(shm, W_OK) == 0 ? shm : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    return base + "/verdanook-tar-fuzz-" + std::to_string(::getpid());
  }();
  static const bool cleanup_registered = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(work_dir(), ec);
    });
    return true;
  }();
  (void)cleanup_registered;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ws = verdanook::workspace;
  std::error_code ec;
  std::filesystem::remove_all(work_dir(), ec);
  std::filesystem::create_directories(work_dir(), ec);

  auto store = verdanook::core::ObjectStore::open(work_dir() + "/store");
  if (!store) std::abort();  // the fuzzer's own directory must work
  verdanook::common::BytesReader in(std::string_view(reinterpret_cast<const char*>(data), size));
  auto snapshot = ws::unpack(*store, in);
  if (!snapshot) {
    (void)snapshot.error().message();
    return 0;
  }
  // An accepted manifest is valid, so restoring it may fail only cleanly.
  auto restored = verdanook::core::Snapshotter::create(*store).restore(*snapshot, work_dir() + "/tree");
  if (!restored) (void)restored.error().message();
  return 0;
}
