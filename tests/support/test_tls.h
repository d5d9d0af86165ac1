// A throw-away certificate authority for https fake servers: a self-signed certificate for
// "localhost" and 127.0.0.1, made with the openssl command in a temporary folder. Only tests
// trust it, through the test-only trust-root option of the client.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "support/test_server.h"

namespace km::testing {

class TestCertificate {
 public:
  TestCertificate() {
    files_.certificate = (dir_.path() / "cert.pem").string();
    files_.private_key = (dir_.path() / "key.pem").string();
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
        files_.private_key + "' -out '" + files_.certificate + "' >/dev/null 2>&1";
    ok_ = std::system(command.c_str()) == 0 && std::filesystem::exists(files_.certificate);
  }
  bool ok() const { return ok_; }
  const TlsServerFiles& server_files() const { return files_; }
  // The certificate doubles as the one trust root of a client that talks to the server.
  const std::string& trust_root() const { return files_.certificate; }

 private:
  TempDir dir_;
  TlsServerFiles files_;
  bool ok_ = false;
};

}  // namespace km::testing
