// A window shell for tests: records every call, and keeps the work posted to the "main thread"
// until the test runs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/shell.h"

namespace km::testing {

class FakeShell final : public ShellBackend {
 public:
  struct Notification {
    std::string title;
    std::string body;
    bool operator==(const Notification&) const = default;
  };

  // What the calls answer; tests set them to make a call fail.
  Status clipboard_result = ok_status();
  Status open_url_result = ok_status();
  // Window operations fail with this text when it is set for their kind ("load", "show",
  // "focus", "create").
  std::map<std::string, std::string> window_failures;

  void post_to_main(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
  }
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex_);
    notifications_.push_back({title, body});
  }
  // What main_window_in_front answers.
  std::atomic<bool> window_in_front{false};
  bool main_window_in_front() override { return window_in_front; }
  Status write_clipboard(const std::string& text) override {
    std::lock_guard lock(mutex_);
    clipboard_.push_back(text);
    return clipboard_result;
  }
  void set_badge(std::optional<uint64_t> count) override {
    std::lock_guard lock(mutex_);
    badges_.push_back(count);
  }
  Status open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_urls_.push_back(url);
    return open_url_result;
  }
  // Each window call is recorded as a line: "find {label}", "load {label} {url}", "show {label}",
  // "focus {label}", "create {label} {url}"; created windows stay open until close_window.
  bool has_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    window_calls_.push_back("find " + label);
    return open_windows_.contains(label);
  }
  Status load_window_url(const std::string& label, const std::string& url) override {
    return window_call("load", label, " " + url);
  }
  Status show_window(const std::string& label) override { return window_call("show", label, ""); }
  Status focus_window(const std::string& label) override { return window_call("focus", label, ""); }
  Status create_window(const WebViewWindowSpec& spec) override {
    std::lock_guard lock(mutex_);
    window_calls_.push_back("create " + spec.label + " " + spec.url);
    if (auto failure = window_failures.find("create"); failure != window_failures.end()) return err(failure->second);
    if (open_windows_.contains(spec.label)) return err("already open: " + spec.label);
    open_windows_[spec.label] = spec;
    return ok_status();
  }
  void close_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    open_windows_.erase(label);
  }
  void request_exit() override {
    std::lock_guard lock(mutex_);
    ++exit_requests_;
  }
  void request_restart() override {
    std::lock_guard lock(mutex_);
    ++restart_requests_;
  }

  // Runs the posted work in order (including work posted while it runs); returns how much ran.
  size_t run_posted() {
    size_t ran = 0;
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return ran;
        work = std::move(posted_.front());
        posted_.pop_front();
      }
      work();
      ++ran;
    }
  }

  size_t pending_posts() const {
    std::lock_guard lock(mutex_);
    return posted_.size();
  }
  std::vector<Notification> notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
  }
  std::vector<std::string> clipboard() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }
  std::vector<std::optional<uint64_t>> badges() const {
    std::lock_guard lock(mutex_);
    return badges_;
  }
  std::vector<std::string> opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_urls_;
  }
  std::vector<std::string> window_calls() const {
    std::lock_guard lock(mutex_);
    return window_calls_;
  }
  std::map<std::string, WebViewWindowSpec> open_windows() const {
    std::lock_guard lock(mutex_);
    return open_windows_;
  }
  int exit_requests() const {
    std::lock_guard lock(mutex_);
    return exit_requests_;
  }
  int restart_requests() const {
    std::lock_guard lock(mutex_);
    return restart_requests_;
  }

 private:
  Status window_call(const std::string& kind, const std::string& label, const std::string& detail) {
    std::lock_guard lock(mutex_);
    window_calls_.push_back(kind + " " + label + detail);
    if (auto failure = window_failures.find(kind); failure != window_failures.end()) return err(failure->second);
    if (!open_windows_.contains(label)) return err("not open: " + label);
    if (kind == "load") open_windows_[label].url = detail.substr(1);
    return ok_status();
  }

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  std::vector<Notification> notifications_;
  std::vector<std::string> clipboard_;
  std::vector<std::optional<uint64_t>> badges_;
  std::vector<std::string> opened_urls_;
  std::vector<std::string> window_calls_;
  std::map<std::string, WebViewWindowSpec> open_windows_;
  int exit_requests_ = 0;
  int restart_requests_ = 0;
};

}  // namespace km::testing
