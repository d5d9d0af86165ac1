// Which addresses the application may fetch code and documents from, and where their redirects
// may lead.
#pragma once

#include <string>
#include <string_view>

namespace km {

// True for an "https://" address, and for an "http://" address whose host is a loopback host
// (127.0.0.0/8, [::1], localhost). Release documents, zips and companion downloads named by a
// catalog or a release document must pass it: over plain http a network attacker could replace the
// code together with its checksum.
bool is_https_or_loopback(std::string_view url);

// The redirect schemes a request may follow: "https" from an https address, else "http,https".
std::string allowed_redirect_protocols(std::string_view url);

}  // namespace km
