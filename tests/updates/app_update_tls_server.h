// A fake update server for tests: https on 127.0.0.1 (a port of its own) with a throw-away
// certificate (support/test_tls.h) that only the clients under test trust, or plain http. It logs every request with its method, answers
// HEAD and GET per path, can stall a body for good, and stops when it goes out of scope.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_tls.h"

namespace km::testing {


struct UpdateRequest {
  std::string method;
  std::string path;
  std::string target;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class UpdateServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string type = "application/octet-stream";
    bool stall = false;  // send the head and a first byte, then nothing until the server stops
  };

  explicit UpdateServer(bool tls = true) : tls_(tls) {
    if (tls) {
      if (!certificate_.ok()) ADD_FAILURE() << "the test certificate could not be made";
      server_ = std::make_unique<httplib::SSLServer>(certificate_.server_files().certificate.c_str(),
                                                     certificate_.server_files().private_key.c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) {
      ADD_FAILURE() << "the test server's certificate or key could not be loaded";
      return;
    }
    server_->set_keep_alive_max_count(1);  // one request per connection, so stop() never waits on idle ones
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      ADD_FAILURE() << "the test server could not bind 127.0.0.1";
      return;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~UpdateServer() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // The PEM file a client must trust to talk to this server.
  const std::string& trust_root() const { return certificate_.trust_root(); }

  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  // What GET (and HEAD, unless head() set one) of `path` answers; unknown paths answer 404.
  void get(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    gets_[path] = std::move(answer);
  }
  void head(const std::string& path, int status) {
    std::lock_guard lock(mutex_);
    heads_[path] = status;
  }

  std::vector<UpdateRequest> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  size_t count(const std::string& method, const std::string& path) const {
    size_t n = 0;
    for (const UpdateRequest& r : log())
      if (r.method == method && r.path == path) ++n;
    return n;
  }

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res) {
    Answer answer;
    answer.status = 404;
    {
      std::lock_guard lock(mutex_);
      log_.push_back(UpdateRequest{req.method, req.path, req.target, req.headers});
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

  bool tls_;
  TestCertificate certificate_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::map<std::string, Answer> gets_;
  std::map<std::string, int> heads_;
  std::vector<UpdateRequest> log_;
};

}  // namespace km::testing
