#include "apps/desktop/shell/main_queue.h"

#include <utility>

namespace verdanook::desktop::shell {

MainQueue::MainQueue(GMainContext* context)
    : context_(g_main_context_ref(context != nullptr ? context : g_main_context_ref_thread_default())) {
  if (context == nullptr) g_main_context_unref(context_);  // ref_thread_default already took one
}

MainQueue::~MainQueue() {
  close();
  g_main_context_unref(context_);
}

bool MainQueue::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  pending_.push_back(std::move(work));
  if (source_ == nullptr) {
    // One scheduled drain at a time keeps a single order across posters.
    source_ = g_idle_source_new();
    g_source_set_priority(source_, G_PRIORITY_DEFAULT);
    g_source_set_callback(source_, &MainQueue::drain, this, nullptr);
    g_source_attach(source_, context_);
  }
  return true;
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(pending_);
    if (source_ != nullptr) {
      g_source_destroy(source_);
      g_source_unref(source_);
      source_ = nullptr;
    }
  }
}

gboolean MainQueue::drain(gpointer self) {
  auto* queue = static_cast<MainQueue*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue->mutex_);
    batch.swap(queue->pending_);
    g_source_unref(queue->source_);
    queue->source_ = nullptr;
  }
  // Work posted while this batch runs gets a new drain after it.
  for (auto& work : batch) work();
  return G_SOURCE_REMOVE;
}

}  // namespace verdanook::desktop::shell
