// A window shell that does nothing: every call succeeds, no window exists, posted work is dropped.
// The build without a window extends it with its queue of posted work; tests extend it with the
// few calls they watch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/shell.h"

namespace km {

class IdleShell : public ShellBackend {
 public:
  void post_to_main(std::function<void()>) override {}
  void notify(const std::string&, const std::string&) override {}
  bool main_window_in_front() override { return false; }
  Status write_clipboard(const std::string&) override { return ok_status(); }
  void set_badge(std::optional<uint64_t>) override {}
  Status open_url(const std::string&) override { return ok_status(); }
  bool has_window(const std::string&) override { return false; }
  Status load_window_url(const std::string&, const std::string&) override { return ok_status(); }
  Status show_window(const std::string&) override { return ok_status(); }
  Status focus_window(const std::string&) override { return ok_status(); }
  Status create_window(const WebViewWindowSpec&) override { return ok_status(); }
  void request_exit() override {}
  void request_restart() override {}
};

}  // namespace km
