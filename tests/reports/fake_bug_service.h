// A fake bug service on 127.0.0.1 (a port of its own): it records every POST to /api/bug with its
// headers and body, answers each one from a script (the last answer repeats), and stops when it
// goes out of scope. Any other request (a GET anywhere, a POST to another path: where a redirect
// could lead) is accepted like a report and only counted, as "{method} {path}".
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_server.h"

namespace km::testing {

struct BugServiceAnswer {
  int status = 200;
  std::string body = R"({"ok":true,"issue":"KM-1","number":1,"url":"https://tracker.test/1"})";
  std::string type = "application/json";
  std::string location = "";  // set: sent as the Location header (a redirect)
};

struct PostedReport {
  httplib::Headers headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class FakeBugService {
 public:
  explicit FakeBugService(std::vector<BugServiceAnswer> script = {BugServiceAnswer{}})
      : script_(std::move(script)), server_([this](httplib::Server& http) { route(http); }) {}

  ~FakeBugService() { release_held_post(); }

  std::string url() const { return server_.url("/api/bug"); }

  // The first POST is answered only once release_held_post() is called.
  void hold_first_post() {
    std::lock_guard lock(mutex_);
    hold_first_ = true;
  }
  // Waits (bounded) until the first POST has come and is held.
  bool wait_until_held(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return held_changed_.wait_for(lock, limit, [this] { return held_; });
  }
  void release_held_post() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    held_changed_.notify_all();
  }

  std::vector<PostedReport> posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  std::vector<std::string> elsewhere() const {
    std::lock_guard lock(mutex_);
    return elsewhere_;
  }

 private:
  void route(httplib::Server& http) {
    http.Post("/api/bug", [this](const httplib::Request& req, httplib::Response& res) {
      BugServiceAnswer answer;
      {
        std::unique_lock lock(mutex_);
        posts_.push_back(PostedReport{req.headers, req.body});
        answer = script_.empty() ? BugServiceAnswer{} : script_[std::min(posts_.size(), script_.size()) - 1];
        if (hold_first_ && posts_.size() == 1) {
          held_ = true;
          held_changed_.notify_all();
          held_changed_.wait(lock, [this] { return released_; });
        }
      }
      res.status = answer.status;
      if (!answer.location.empty()) res.set_header("Location", answer.location);
      if (!answer.body.empty()) res.set_content(answer.body, answer.type.c_str());
    });
    const auto elsewhere = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        elsewhere_.push_back(req.method + " " + req.path);
      }
      res.set_content(BugServiceAnswer{}.body, "application/json");
    };
    http.Get(".*", elsewhere);
    http.Post("/api/bug/.+", elsewhere);
  }

  mutable std::mutex mutex_;
  std::condition_variable held_changed_;
  bool hold_first_ = false;
  bool held_ = false;
  bool released_ = false;
  std::vector<BugServiceAnswer> script_;
  std::vector<PostedReport> posts_;
  std::vector<std::string> elsewhere_;
  TestServer server_;  // last: it stops before what its routes use is gone
};

}  // namespace km::testing
