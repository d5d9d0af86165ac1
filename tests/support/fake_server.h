// A fake download server on 127.0.0.1 (a port of its own) that answers GET, HEAD and POST alike from
// handlers by path, logs every request and stops when it goes out of scope.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_server.h"

namespace km::testing {

class FakeServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain http, or https with the given certificate when `tls` is set.
  explicit FakeServer(const TlsServerFiles* tls = nullptr)
      : tls_(tls != nullptr),
        server_(
            [this](httplib::Server& http) {
              http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); });
              http.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); });
            },
            tls) {}

  void stop() { server_.stop(); }

  // https servers are addressed as "localhost", the name their test certificate carries.
  std::string url(const std::string& path) const {
    return tls_ ? "https://localhost:" + std::to_string(server_.port()) + path : server_.url(path);
  }

  void on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
  }
  // Answers `path` with a fixed status and body.
  void serve(const std::string& path, std::string body, int status = 200, std::string type = "application/json") {
    on(path, [body = std::move(body), status, type = std::move(type)](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type.c_str());
    });
  }

  // Answers `path` with a redirect to `target`.
  void redirect(const std::string& path, const std::string& target) {
    on(path, [target](const httplib::Request&, httplib::Response& res) { res.set_redirect(target); });
  }

  std::vector<LoggedRequest> log() const { return server_.log(); }
  size_t count(const std::string& path) const { return server_.count(path); }

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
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

  bool tls_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  TestServer server_;  // last: it stops before the handlers it calls are gone
};

}  // namespace km::testing
