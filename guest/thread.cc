/*
 * Starts POSIX threads with a fixed stack of kThreadStackSize and an optional name, returning any
 * pthread error as a value. launch puts the cut name and the body in a heap Start and passes it to
 * run on the new thread. Ownership moves to the thread only once pthread_create succeeds, and run
 * takes it back in a unique_ptr so it is freed when the body returns. start_detached and
 * JoinableThread::start both go through launch, and a JoinableThread still joinable at destruction
 * aborts the process.
 */
#include "guest/thread.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace verdanook::guest {
namespace {

// pthread names hold 15 bytes plus the terminating NUL; for example "planet-control" (14 bytes)
// fits whole, while a 20-byte name keeps only its first 15.
constexpr size_t kThreadNameLimit = 15;

struct Start {
  std::string name;  // empty: leave the inherited name
  std::function<void()> body;
};

void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // A refused name is no reason to stop the thread's work.
  if (!start->name.empty()) (void)::pthread_setname_np(::pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

std::expected<pthread_t, common::IoError> launch(std::string_view name, std::function<void()> body, bool detached) {
  auto start = std::make_unique<Start>(Start{std::string(name.substr(0, kThreadNameLimit)), std::move(body)});
  pthread_attr_t attr;
  // The pthread_attr_ calls return the error number instead of setting errno, so e goes straight
  // to from_errno.
  if (int e = ::pthread_attr_init(&attr)) return std::unexpected(common::IoError::from_errno(e));
  int e = ::pthread_attr_setstacksize(&attr, kThreadStackSize);
  if (e == 0 && detached) e = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // Each step runs only if every earlier one succeeded, and attr is destroyed on all paths once
  // init has succeeded.
  if (e == 0) e = ::pthread_create(&thread, &attr, run, start.get());
  ::pthread_attr_destroy(&attr);
  if (e != 0) return std::unexpected(common::IoError::from_errno(e));
  // On any failure above, start still owns the Start and frees it on return; after a successful
  // create it must not, since run deletes it.
  start.release();  // the thread owns it now
  return thread;
}

}  // namespace

std::expected<void, common::IoError> start_detached(std::string_view name, std::function<void()> body) {
  auto started = launch(name, std::move(body), true);
  if (!started) return std::unexpected(started.error());
  return {};
}

JoinableThread::~JoinableThread() {
  if (joinable_) std::abort();
}

std::expected<JoinableThread, common::IoError> JoinableThread::start(std::function<void()> body) {
  // An empty name makes run keep the inherited thread name.
  auto started = launch("", std::move(body), false);
  if (!started) return std::unexpected(started.error());
  JoinableThread thread;
  thread.thread_ = *started;
  thread.joinable_ = true;
  return thread;
}

void JoinableThread::join() {
  // A default-constructed, moved-from or already joined thread is a no-op here.
  if (!joinable_) return;
  ::pthread_join(thread_, nullptr);
  joinable_ = false;
}

}  // namespace verdanook::guest
