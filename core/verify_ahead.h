// Stored objects verified ahead of their use, so that the re-hash every
// read needs runs on other cores while the caller copies or streams the
// objects before them.
//
// The results come out in the order the objects were given, each exactly
// what ObjectStore::open_verified gives, so a caller sees the same first
// failure at the same place as when it verified each object itself. Only
// objects of at least kVerifyAheadMinBytes (by their recorded length) go to
// the workers: smaller ones cost less to hash than to hand between threads,
// so next() verifies them in place. At most kVerifyAheadWindow objects wait
// verified and open. On a single-core machine nothing runs ahead.
// One consumer thread; destroying the object stops and joins the workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/store.h"

namespace verdanook::core {

class VerifyAhead {
 public:
  struct Object {
    Digest digest;
    uint64_t length;  // as recorded; decides only where it is verified
  };
  VerifyAhead(const ObjectStore& store, std::vector<Object> objects);
  VerifyAhead(const VerifyAhead&) = delete;
  VerifyAhead& operator=(const VerifyAhead&) = delete;
  ~VerifyAhead();

  // The verified descriptor of the next object in order (positioned at its
  // first byte), or its error. Must not be called more often than there
  // are objects.
  Result<common::UniqueFd> next();
  // The same, except that a small object (one verified in place) is read
  // only once: its verified content replaces `content` and the descriptor
  // returned is empty. An object that proves larger than kVerifyAheadMinBytes
  // comes as a descriptor after all.
  Result<common::UniqueFd> next_reading_small(std::string& content);

 private:
  void work();
  // The result of the large object `i` once a worker has it.
  Result<common::UniqueFd> take(size_t i);

  const ObjectStore* store_;
  std::vector<Object> objects_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Results a worker has and next() has not handed out yet, by index: at
  // most kVerifyAheadWindow, where a slot for every object would cost a
  // page fault per dozen objects of a large tree.
  std::map<size_t, Result<common::UniqueFd>> ready_;
  size_t claimed_ = 0;      // objects before this one are claimed or small
  size_t consumed_ = 0;     // results handed out by next()
  size_t outstanding_ = 0;  // claimed by a worker, not yet handed out
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace verdanook::core
