#include "updates/updater_config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "updates/app_update_base.h"

namespace km {
namespace {

std::string base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

TEST(UpdaterConfig, EndpointIsTheDownloadServersHttpsManifest) {
  EXPECT_TRUE(config::kUpdaterEndpoint.starts_with("https://"));
  EXPECT_TRUE(config::kUpdaterEndpoint.ends_with("/app/latest.json"));
  // The updater's base is the endpoint's folder.
  EXPECT_EQ(built_in_app_update_base() + "latest.json", config::kUpdaterEndpoint);
}

#ifdef KM_OTHER_SERVER_PROBE
// A build configured with another server's manifest address asks that server for the manifests of
// both channels and the release history, and nothing else: with nothing listening there, the check
// and the history fail with a refused connection (the built-in server's name would give a DNS error
// or an answer), and the history's error names the address it asked.
TEST(UpdaterConfig, ABuildConfiguredWithAnotherAddressAsksOnlyThatServer) {
  FILE* out = ::popen(KM_OTHER_SERVER_PROBE, "r");
  ASSERT_NE(out, nullptr);
  std::string printed;
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) printed.append(buffer, n);
  EXPECT_EQ(::pclose(out), 0);
  EXPECT_EQ(printed,
            "stable https://127.0.0.1:9/elsewhere/app/latest.json\n"
            "beta https://127.0.0.1:9/elsewhere/app/beta.json\n"
            "check error sending request: connection refused\n"
            "history https://127.0.0.1:9/elsewhere/app/history.json: error sending request: connection refused\n");
}
#endif

// The key's shape, not its value: a minisign public key file (comment line, then "Ed", an 8-byte
// key id and a 32-byte Ed25519 key in base64), itself in base64.
TEST(UpdaterConfig, PublicKeyIsABase64MinisignKeyFile) {
  ASSERT_EQ(config::kUpdaterPublicKey.size(), 152u);
  const std::string file = base64_decode(config::kUpdaterPublicKey);
  const std::string comment = "untrusted comment: minisign public key ";
  ASSERT_TRUE(file.starts_with(comment)) << file;
  const size_t line_end = file.find('\n');
  ASSERT_NE(line_end, std::string::npos);
  EXPECT_EQ(line_end - comment.size(), 16u);  // the key id in hex
  const std::string key_line = file.substr(line_end + 1);
  ASSERT_TRUE(key_line.ends_with("\n"));
  const std::string key = base64_decode(key_line.substr(0, key_line.size() - 1));
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

}  // namespace
}  // namespace km
