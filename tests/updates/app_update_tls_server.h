// A fake update server for tests: https on 127.0.0.1 (a port of its own) with a throw-away
// certificate (support/test_tls.h) that only the clients under test trust, or plain http. It logs every request with
// its method, answers HEAD and GET per path, can stall a body for good, and stops when it goes out of scope.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_server.h"
#include "support/test_tls.h"

namespace km::testing {

using UpdateRequest = LoggedRequest;

class UpdateServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string type = "application/octet-stream";
    bool stall = false;  // send the head and a first byte, then nothing until the server stops
  };

  explicit UpdateServer(bool tls = true)
      : server_(
            [this](httplib::Server& http) {
              http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); });
            },
            tls ? &server_files() : nullptr) {}
  ~UpdateServer() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    server_.stop();
  }

  // The PEM file a client must trust to talk to this server.
  const std::string& trust_root() const { return certificate_.trust_root(); }

  std::string url(const std::string& path) const { return server_.url(path); }

  // What GET (and HEAD, unless head() set one) of `path` answers; unknown paths answer 404.
  void get(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    gets_[path] = std::move(answer);
  }
  void head(const std::string& path, int status) {
    std::lock_guard lock(mutex_);
    heads_[path] = status;
  }

  std::vector<UpdateRequest> log() const { return server_.log(); }
  size_t count(const std::string& method, const std::string& path) const { return server_.count(method, path); }

 private:
  const TlsServerFiles& server_files() const {
    if (!certificate_.ok()) ADD_FAILURE() << "the test certificate could not be made";
    return certificate_.server_files();
  }

  void dispatch(const httplib::Request& req, httplib::Response& res) {
    Answer answer;
    answer.status = 404;
    {
      std::lock_guard lock(mutex_);
      if (auto found = gets_.find(req.path); found != gets_.end()) answer = found->second;
      if (req.method == "HEAD") {
        if (auto found = heads_.find(req.path); found != heads_.end()) answer = Answer{found->second, {}};
      }
    }
    res.status = answer.status;
    if (answer.stall) {
      res.set_content_provider(1'000'000, answer.type, [this](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write("x", 1);
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return stopping_; });
        return false;
      });
      return;
    }
    res.set_content(answer.body, answer.type.c_str());
  }

  TestCertificate certificate_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::map<std::string, Answer> gets_;
  std::map<std::string, int> heads_;
  TestServer server_;  // last: it stops before what its routes use is gone
};

}  // namespace km::testing
