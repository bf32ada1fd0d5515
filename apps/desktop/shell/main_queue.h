// One first-in first-out queue of work for the GLib main loop, fed from any
// thread: events for the page and answers of commands that finished on a
// worker. Posting never blocks on the main thread, so a worker that posts
// while the main thread waits for it cannot deadlock.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace verdanook::desktop::shell {

class MainQueue {
 public:
  // Drains on `context` (the thread-default main context when null).
  explicit MainQueue(GMainContext* context = nullptr);
  ~MainQueue();  // closes; call on the main loop's thread
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Queues `work` to run on the main loop after everything posted before it.
  // False (and `work` dropped) once closed.
  bool post(std::function<void()> work);
  // Refuses further posts and drops what has not run. Main loop's thread only.
  void close();

 private:
  static gboolean drain(gpointer self);

  GMainContext* context_;
  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  GSource* source_ = nullptr;  // the scheduled drain, while one is
  bool closed_ = false;
};

}  // namespace verdanook::desktop::shell
