// The release documents and zips of the mods of the add-on command tests (the player stories and
// the random walk), served on 127.0.0.1: `/{id}.json` is the mod's release document, `/{id}.zip`
// the zip it names.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "catalog/records.h"
#include "core/json_read.h"
#include "core/sha256.h"
#include "support/test_server.h"

namespace km::testing {

class ReleasePublisher {
 public:
  ReleasePublisher()
      : server_([this](httplib::Server& http) {
          http.Get(R"(/(\w+)\.(json|zip))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            const auto& table = req.matches[2] == "json" ? documents_ : zips_;
            const auto found = table.find(req.matches[1]);
            if (found == table.end()) {
              res.status = 404;
              return;
            }
            res.set_content(found->second, req.matches[2] == "json" ? "application/json" : "application/zip");
          });
        }) {}

  std::string url(const std::string& path) const { return server_.url(path); }

  // The mod's document now offers this release, with `zip` its bytes; answers the release as a
  // catalog load reads it.
  Latest publish(const std::string& id, const std::string& version, const std::vector<std::string>& folders,
                 const std::vector<std::string>& optional, const std::string& zip) {
    Latest latest;
    latest.version = version;
    latest.url = url("/" + id + ".zip");
    latest.sha256 = sha256_hex(zip);
    latest.folders = folders;
    for (const std::string& part : optional) latest.optional.push_back({part, part});
    ordered_json doc = {{"version", latest.version},
                        {"url", latest.url},
                        {"sha256", latest.sha256},
                        {"folders", latest.folders},
                        {"optional", ordered_json::array()}};
    for (const std::string& part : optional) doc["optional"].push_back({{"folder", part}, {"name", part}});
    std::lock_guard lock(mutex_);
    zips_[id] = zip;
    documents_[id] = doc.dump();
    return latest;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> documents_, zips_;
  TestServer server_;  // last: it stops before what its routes use is gone
};

}  // namespace km::testing
