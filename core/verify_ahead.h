// Stored objects verified ahead of their use, so that the re-hash every
// read needs runs on other cores while the caller copies or streams the
// objects before them.
//
// The results come out in the order the digests were given, each exactly
// what ObjectStore::open_verified gives, so a caller sees the same first
// failure at the same place as when it verified each object itself. At
// most kVerifyAheadWindow objects are held open beyond the one handed out.
// On a single-core machine nothing runs ahead: next() verifies in place.
// One consumer thread; destroying the object stops and joins the workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/store.h"

namespace verdanook::core {

class VerifyAhead {
 public:
  VerifyAhead(const ObjectStore& store, std::vector<Digest> digests);
  VerifyAhead(const VerifyAhead&) = delete;
  VerifyAhead& operator=(const VerifyAhead&) = delete;
  ~VerifyAhead();

  // The verified descriptor of the next digest in order (positioned at its
  // first byte), or its error. Must not be called more often than there
  // are digests.
  Result<common::UniqueFd> next();

 private:
  void work();

  const ObjectStore* store_;
  std::vector<Digest> digests_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<Result<common::UniqueFd>>> results_;
  size_t claimed_ = 0;   // digests handed to a worker
  size_t consumed_ = 0;  // results handed out by next()
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace verdanook::core
