#include "guest/thread.h"

#include <pthread.h>

#include <memory>
#include <string>

namespace verdanook::guest {
namespace {

constexpr size_t kThreadNameLimit = 15;

struct Start {
  std::string name;
  std::function<void()> body;
};

void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // A refused name is no reason to stop the thread's work.
  (void)::pthread_setname_np(::pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

std::expected<void, common::IoError> start_detached(std::string_view name, std::function<void()> body) {
  auto start = std::make_unique<Start>(Start{std::string(name.substr(0, kThreadNameLimit)), std::move(body)});
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr)) return std::unexpected(common::IoError::from_errno(e));
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int e = ::pthread_create(&thread, &attr, run, start.get());
  ::pthread_attr_destroy(&attr);
  if (e != 0) return std::unexpected(common::IoError::from_errno(e));
  start.release();  // the thread owns it now
  return {};
}

}  // namespace verdanook::guest
