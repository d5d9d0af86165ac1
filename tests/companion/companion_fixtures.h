// What the companion tests share: a manual clock, a raw TCP listener that answers canned bytes (or
// nothing), a signal recorder, the fake companion installed into a data folder, and a manager
// whose Python search sees only the interpreters a test names. The fake companion's folder and the
// wait for its record are in support/fake_companion_record.h.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/companion_config.h"
#include "companion/companion_files.h"
#include "companion/companion_manager.h"
#include "support/fake_companion_record.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/wait_until.h"

namespace km::testing {

namespace fs = std::filesystem;

class ManualClock final : public CompanionClock {
 public:
  CompanionInstant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

 private:
  mutable std::mutex mutex_;
  CompanionInstant now_ = CompanionInstant{} + std::chrono::hours(1000);
};

// Records every signal other than the existence probe, and sends none of them when told not to.
class SignalRecorder final : public ProcessSignals {
 public:
  int to_process(pid_t pid, int signal) override {
    if (signal != 0) note("process", pid, signal);
    return ProcessSignals::to_process(pid, signal);
  }
  int to_group(pid_t group, int signal) override {
    note("group", group, signal);
    return ProcessSignals::to_group(group, signal);
  }
  int to_pidfd(int pidfd, int signal) override {
    note("pidfd", pidfd, signal);
    return ProcessSignals::to_pidfd(pidfd, signal);
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  void note(const char* kind, int target, int signal) {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::string(kind) + " " + std::to_string(target) + " " + std::to_string(signal));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

// A port on 127.0.0.1 that nothing listens on right now, for a page a fake companion binds later.
// Taken below the system's ephemeral range (where bind(0) and outgoing connections take theirs),
// from a slice of its own per test process, so parallel tests never pick the same one.
inline int unused_port() {
  static std::atomic<int> next{0};
  const int slice = 10'000 + static_cast<int>(::getpid() % 997) * 20;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int port = slice + (next++ % 20);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
  std::abort();
}

// Listens on 127.0.0.1 (port 0, or the one given) and answers each connection with `reply` after
// reading the request head; with no reply it keeps the connection open and silent until it is
// destroyed. Counts connections.
class RawListener {
 public:
  explicit RawListener(std::optional<std::string> reply, int port = 0) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawListener() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int client : silent_) ::close(client);
  }
  int port() const { return port_; }
  std::string page() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  std::string last_request() const {
    std::lock_guard lock(mutex_);
    return last_request_;
  }

 private:
  void serve() {
    while (!stopping_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ++connections_;
      if (!reply_) {
        silent_.push_back(client);
        continue;
      }
      std::string request;
      char buffer[4096];
      timeval limit{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        last_request_ = request;
      }
      size_t sent = 0;
      while (sent < reply_->size()) {
        const ssize_t n = ::send(client, reply_->data() + sent, reply_->size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(client);
    }
  }
  std::optional<std::string> reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::vector<int> silent_;
  mutable std::mutex mutex_;
  std::string last_request_;
  std::thread thread_;
};

// Copies the fake companion package (and its bin/run) into the mod's install folder and writes
// its ".version".
inline void install_fake_companion(const fs::path& data_dir, const std::string& mod_id,
                                   const std::string& version = "1.0") {
  const fs::path install = companion_path(data_dir, mod_id);
  fs::create_directories(install);
  fs::copy(fake_companion_source(), install, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  std::ofstream(install / ".version") << version;
}

// A release companion run by the fake: Python form, module fake_companion, on `page` (its port is
// passed as the fake's first "--port"; a port move appends another, which wins).
inline Companion fake_companion(const std::string& page, std::vector<std::string> args = {}) {
  const size_t colon = page.rfind(':');
  if (colon != std::string::npos && colon + 1 < page.size() &&
      std::isdigit(static_cast<unsigned char>(page[colon + 1]))) {
    args.insert(args.begin(), {"--port", page.substr(colon + 1)});
  }
  Companion companion;
  companion.version = "1.0";
  companion.url = "https://example.invalid/c.zip";
  companion.sha256 = std::string(64, '0');
  companion.module = "fake_companion";
  companion.page = page;
  companion.args = std::move(args);
  return companion;
}

// Timings with short stop waits; everything else as shipped.
inline CompanionConfig test_config(std::shared_ptr<const CompanionClock> clock = std::make_shared<ManualClock>(),
                                   std::vector<std::string> pythons = {"/usr/bin/python3"}) {
  CompanionConfig config;
  config.clock = std::move(clock);
  config.python.variable.clear();
  config.python.files = [pythons] { return pythons; };
  return config;
}

// Gone, or ended and only waiting to be collected by whoever became its parent.
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// Waits (bounded) until the process is gone.
inline bool wait_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return wait_until([pid] { return process_gone(pid); }, limit);
}

}  // namespace km::testing
