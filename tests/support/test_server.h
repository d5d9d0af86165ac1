// The HTTP server under every fake server of the tests: plain http, or https with a test
// certificate (support/test_tls.h), on 127.0.0.1 at a port the system picks. It takes its routes
// before it listens, is listening when its constructor returns, logs every request it receives
// and stops when it goes out of scope.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace km::testing {

// A request as the server received it, before any route answered it.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::string target;  // path and query as sent
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
};

// The certificate and key files of an https server (see support/test_tls.h).
struct TlsServerFiles {
  std::string certificate;
  std::string private_key;
};

class TestServer {
 public:
  using Routes = std::function<void(httplib::Server&)>;

  // Long enough for the listening thread to be scheduled on a loaded 2-core machine; a server
  // that is still not listening then fails its test instead of hanging it.
  static constexpr std::chrono::seconds kListenDeadline{30};

  // Sets `routes` on the server, then starts it; https with the given certificate when `tls` is
  // set. A server that cannot start throws, which fails the test with the reason.
  explicit TestServer(const Routes& routes, const TlsServerFiles* tls = nullptr)
      : server_(tls ? std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->private_key.c_str())
                    : std::make_unique<httplib::Server>()),
        scheme_(tls ? "https" : "http"),
        listener_ended_(std::make_shared<std::atomic<bool>>(false)) {
    if (!server_->is_valid()) throw std::runtime_error("the test server's certificate or key could not be loaded");
    server_->set_keep_alive_max_count(1);  // one request per connection, so stop() never waits on idle ones
    // Logged before routing, so a client that has its answer finds its request in the log.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      log_.push_back(LoggedRequest{req.method, req.path, req.target, req.headers});
      return httplib::Server::HandlerResponse::Unhandled;
    });
    routes(*server_);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test server could not bind 127.0.0.1");
    // The thread shares nothing with this object but the server, so a server that misses its
    // deadline can be left to it.
    listener_ = std::thread([server = server_.get(), ended = listener_ended_] {
      server->listen_after_bind();
      *ended = true;
    });
    start_or_throw();
  }
  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Stops listening and waits for the requests in progress; a stopped server refuses connections.
  void stop() {
    if (!listener_.joinable()) return;
    server_->stop();
    listener_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path; }

  std::vector<LoggedRequest> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  size_t count(const std::string& path) const {
    return count_where([&](const LoggedRequest& r) { return r.path == path; });
  }
  size_t count(const std::string& method, const std::string& path) const {
    return count_where([&](const LoggedRequest& r) { return r.method == method && r.path == path; });
  }

 private:
  template <class Match>
  size_t count_where(Match match) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), match));
  }

  // The library signals no start: its listening shows in is_running(), which is polled. stop() ends
  // a listener only once it runs, so the constructor returns only then.
  void start_or_throw() {
    const auto deadline = std::chrono::steady_clock::now() + kListenDeadline;
    while (!server_->is_running() && !*listener_ended_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (server_->is_running()) return;
    if (*listener_ended_) {
      listener_.join();
      throw std::runtime_error("the test server on 127.0.0.1:" + std::to_string(port_) +
                               " stopped as soon as it started listening");
    }
    // Not listening yet, so it cannot be stopped: the thread keeps the server (never freed, so it
    // outlives the thread); its address was never handed out, so no request reaches its routes.
    listener_.detach();
    (void)server_.release();
    throw std::runtime_error("the test server on 127.0.0.1:" + std::to_string(port_) + " was not listening after " +
                             std::to_string(kListenDeadline.count()) + " s");
  }

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::shared_ptr<std::atomic<bool>> listener_ended_;
  std::thread listener_;
  mutable std::mutex mutex_;
  std::vector<LoggedRequest> log_;
};

}  // namespace km::testing
