// A fake download server on 127.0.0.1 (a port of its own) that answers GET, HEAD and POST alike from
// handlers by path, logs every request and stops when it goes out of scope.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace km::testing {

struct LoggedRequest {
  std::string path;
  std::string target;  // path and query as sent
  httplib::Headers headers;
  std::string method;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
};

// The certificate and key files of an https fake server (see support/test_tls.h).
struct TlsServerFiles {
  std::string certificate;
  std::string private_key;
};

class FakeServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain http, or https with the given certificate when `tls` is set.
  explicit FakeServer(const TlsServerFiles* tls = nullptr)
      : server_(tls ? std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->private_key.c_str())
                    : std::make_unique<httplib::Server>()),
        scheme_(tls ? "https" : "http") {
    server_->set_keep_alive_max_count(1);  // one request per connection, so stop() never waits on idle ones
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); });
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeServer() { stop(); }

  void stop() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // https servers are addressed as "localhost", the name their test certificate carries.
  std::string url(const std::string& path) const {
    return scheme_ + "://" + (scheme_ == "https" ? "localhost" : "127.0.0.1") + ":" + std::to_string(port_) + path;
  }

  void on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
  }
  // Answers `path` with a fixed status and body.
  void serve(const std::string& path, std::string body, int status = 200,
             std::string type = "application/json") {
    on(path, [body = std::move(body), status, type = std::move(type)](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type.c_str());
    });
  }

  // Answers `path` with a redirect to `target`.
  void redirect(const std::string& path, const std::string& target) {
    on(path, [target](const httplib::Request&, httplib::Response& res) { res.set_redirect(target); });
  }

  std::vector<LoggedRequest> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  size_t count(const std::string& path) const {
    size_t n = 0;
    for (const LoggedRequest& r : log())
      if (r.path == path) ++n;
    return n;
  }

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      log_.push_back(LoggedRequest{req.path, req.target, req.headers, req.method});
      auto it = handlers_.find(req.path);
      if (it != handlers_.end()) handler = it->second;
    }
    if (handler) {
      handler(req, res);
    } else {
      res.status = 404;
      res.set_content("not here", "text/plain");
    }
  }

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<LoggedRequest> log_;
};

}  // namespace km::testing
