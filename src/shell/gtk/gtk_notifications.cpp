// Desktop notifications through libnotify.
#include <libnotify/notify.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "core/app_config.h"
#include "core/side_thread.h"
#include "core/text.h"
#include "shell/gtk/gtk_internal.h"

namespace km::gtk {

namespace {

// libnotify talks to the desktop synchronously and may wait for a missing daemon, so the
// notifications are shown on a thread of their own, so no caller waits; it is the only one that
// shows them, one after another in the order they were asked for.
class NotificationPoster {
 public:
  void post(std::string summary, std::string text) {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(summary), std::move(text));
    if (!started_) {
      if (!start_detached_thread([this] { show_queued(); }).ok()) {
        // No thread, no notification: ignored like every other notification failure.
        queue_.clear();
        return;
      }
      started_ = true;
    }
    queued_.notify_one();
  }

 private:
  void show_queued() {
    const bool ready = notify_init(std::string(config::kProductName).c_str());
    for (;;) {
      std::pair<std::string, std::string> next;
      {
        std::unique_lock lock(mutex_);
        queued_.wait(lock, [this] { return !queue_.empty(); });
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!ready) continue;
      NotifyNotification* note = notify_notification_new(next.first.c_str(), next.second.c_str(), nullptr);
      GError* error = nullptr;
      if (!notify_notification_show(note, &error) && error != nullptr) g_error_free(error);
      g_object_unref(note);
    }
  }

  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool started_ = false;
};

}  // namespace

void post_desktop_notification(const std::string& title, const std::string& body) {
  static auto* poster = new NotificationPoster;  // never destroyed: its thread outlives main
  poster->post(utf8_lossy(title), utf8_lossy(body));
}

}  // namespace km::gtk
