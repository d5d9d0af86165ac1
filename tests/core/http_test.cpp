/*
 * Runs the HTTP client against small local servers and compares results, exact error texts and
 * what the servers logged. Most tests take the same path: register answers on a FakeServer, build
 * a client from the default options with a few changed, ask through a free function such as
 * http_get_text, and match the answer. Those free functions put the caller's address in front of
 * an error, while the client's own methods answer the bare text, and the expected strings differ
 * accordingly. Other tests use no server and call the helpers directly, for addresses, JSON
 * limits, status phrases and the sealing of a download.
 */
#include "core/http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/address_policy.h"
#include "core/http_download.h"
#include "core/text.h"
#include "support/fake_server.h"
#include "support/test_tls.h"

namespace km {
namespace {

using km::testing::FakeServer;
using namespace std::chrono_literals;

// Sets the document time-out alone and keeps the other options at their defaults, so a test can
// make documents time out quickly while downloads keep their own limit.
std::shared_ptr<HttpClient> client_with(std::chrono::milliseconds document_timeout = 20'000ms) {
  HttpClientOptions options = default_http_client_options();
  options.document_timeout = document_timeout;
  auto client = make_http_client(options);
  EXPECT_TRUE(client.ok());
  return *client;
}

// Reads the system clock, the same clock cache_bust_url takes its time from, so a time found in a
// request can be compared with readings made around it.
uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(CacheBustUrl, AppendsMillisecondsWithTheRightSeparator) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  EXPECT_EQ(cache_bust_url("https://x.test/latest.json", at), "https://x.test/latest.json?t=1700000000123");
  EXPECT_EQ(cache_bust_url("https://x.test/a?b=1", at), "https://x.test/a?b=1&t=1700000000123");
  // The presence of a question mark decides the separator, not whether a query follows it, so this
  // address gets "&" directly after "?".
  EXPECT_EQ(cache_bust_url("https://x.test/a?", at), "https://x.test/a?&t=1700000000123");
  // Five seconds before the epoch would be -5000 ms; the result stays at 0 and does not become a
  // negative or wrapped number.
  const auto before_epoch = std::chrono::system_clock::time_point(-std::chrono::seconds(5));
  EXPECT_EQ(cache_bust_url("u", before_epoch), "u?t=0");
}

TEST(HttpGetText, SendsNoCacheUserAgentAndCurrentMilliseconds) {
  FakeServer server;
  server.serve("/doc.json", "{\"a\":1}");
  auto client = client_with();

  // The two readings enclose both requests, so each logged time must lie between them. The ends
  // count as inside, because everything may happen within one millisecond.
  const uint64_t before = now_ms();
  auto plain = http_get_text(*client, server.url("/doc.json"));
  auto with_query = http_get_text(*client, server.url("/doc.json?x=1"));
  const uint64_t after = now_ms();
  ASSERT_TRUE(plain.ok()) << plain.error();
  ASSERT_TRUE(with_query.ok()) << with_query.error();
  EXPECT_EQ(*plain, json::parse("{\"a\":1}"));

  const auto log = server.log();
  ASSERT_EQ(log.size(), 2u);
  // The log is in the order of the requests, so entry i belongs to prefix i: the plain address
  // first, then the one that already had a query.
  const std::string prefixes[] = {"/doc.json?t=", "/doc.json?x=1&t="};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(log[i].header("Cache-Control"), "no-cache");
    EXPECT_EQ(log[i].header("User-Agent"), "KelvorsMods/0.1.23");
    ASSERT_TRUE(log[i].target.starts_with(prefixes[i])) << log[i].target;
    // What follows the prefix is the time alone; if no digits stood there, stoull would throw and
    // the test would fail.
    const uint64_t t = std::stoull(log[i].target.substr(prefixes[i].size()));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
}

TEST(HttpGetBytes, SendsAPlainGetAndKeepsTheBodyAsBytes) {
  FakeServer server;
  // The length is given explicitly because the bytes contain a zero, where a string built from the
  // plain literal would end.
  const std::string zip("PK\x03\x04\x00\xff", 6);
  server.serve("/mod.zip", zip, 200, "application/zip");
  // A 2xx answer without a body is a success with an empty result, not an error.
  server.serve("/empty", "", 204);
  auto client = client_with();

  auto bytes = http_get_bytes(*client, server.url("/mod.zip"));
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(*bytes, zip);
  auto empty = http_get_bytes(*client, server.url("/empty"));
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, "");

  const auto log = server.log();
  ASSERT_EQ(log.size(), 2u);
  // The target is compared whole: unlike a document read, a byte download adds no time parameter,
  // and it sends no Cache-Control header either.
  EXPECT_EQ(log[0].target, "/mod.zip");
  EXPECT_FALSE(log[0].has_header("Cache-Control"));
  EXPECT_EQ(log[0].header("User-Agent"), "KelvorsMods/0.1.23");
}

TEST(HttpGet, StatusOutside2xxNamesCodeAndReasonWithTheCallersAddress) {
  FakeServer server;
  struct Case {
    int status;
    const char* text;
  };
  // Everything outside 2xx is an error here, 304 included. A code without a known phrase, such as
  // 599, keeps its number and gets a fixed marker in place of the phrase.
  const Case cases[] = {
      {404, "HTTP 404 Not Found"},
      {503, "HTTP 503 Service Unavailable"},
      {599, "HTTP 599 <unknown status code>"},
      {304, "HTTP 304 Not Modified"},
  };
  auto client = client_with();
  for (const Case& c : cases) {
    const std::string path = "/s" + std::to_string(c.status);
    // The body is valid JSON, so a reader that overlooked the status would succeed in
    // http_get_text and fail the test.
    server.serve(path, "{\"body\":\"never read\"}", c.status);
    const std::string url = server.url(path);
    auto text = http_get_text(*client, url);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), url + ": " + c.text);
    auto bytes = http_get_bytes(*client, url);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error(), url + ": " + c.text);
  }
}

TEST(HttpGet, TransportFailuresCarryThePhrasesThePageRecognises) {
  // 300 ms lies well below the 800 ms pause of the stalling server further down, so the document
  // read gives up before the body comes.
  auto client = client_with(300ms);
  std::string closed_url;
  {
    // The server lives only in this inner scope. Once it is gone nothing listens on its port, and
    // the saved address leads to a refused connection.
    FakeServer closed;
    closed_url = closed.url("/catalog.json");
  }
  auto refused = http_get_text(*client, closed_url);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), closed_url + ": error sending request: connection refused");
  auto refused_bytes = http_get_bytes(*client, closed_url);
  ASSERT_FALSE(refused_bytes.ok());
  EXPECT_EQ(refused_bytes.error(), closed_url + ": error sending request: connection refused");

  FakeServer server;
  // Headers of a document, then the body only after a pause longer than the document time-out.
  server.on("/stall.json", [](const httplib::Request&, httplib::Response& res) {
    // The declared length of 7 is exactly that of "[1,2,3]". Since the headers have already
    // arrived when the pause begins, the time-out is reported as a failure of reading the body and
    // not of sending the request.
    res.set_content_provider(7, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(800ms);
      sink.write("[1,2,3]", 7);
      return true;
    });
  });
  const std::string stall = server.url("/stall.json");
  auto stalled = http_get_text(*client, stall);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error(), stall + ": error reading response body: operation timed out");
  // A download is bounded only by the client's request limit, so it waits for the body.
  auto waited = http_get_bytes(*client, stall);
  ASSERT_TRUE(waited.ok()) << waited.error();
  EXPECT_EQ(*waited, "[1,2,3]");

  // Both schemes are refused as redirect targets, and the error names the address the caller asked
  // for, not the one the server pointed to.
  for (const char* target : {"ftp://127.0.0.1/x.zip", "file:///etc/passwd"}) {
    server.on("/moved", [target](const httplib::Request&, httplib::Response& res) { res.set_redirect(target); });
    const std::string moved = server.url("/moved");
    auto redirected = http_get_bytes(*client, moved);
    ASSERT_FALSE(redirected.ok()) << target;
    EXPECT_EQ(redirected.error(),
              moved +
                  ": error sending request: redirect refused: an https address may only redirect to https, "
                  "and only http and https are followed");
  }

  // Here the caller's own address has the wrong scheme, so the wording is that of a request that
  // cannot be built, with no mention of a redirect.
  auto scheme = http_get_bytes(*client, "file:///etc/passwd");
  ASSERT_FALSE(scheme.ok());
  EXPECT_EQ(scheme.error(), "file:///etc/passwd: builder error: unsupported URL scheme (only http and https)");
}

TEST(HttpGet, AnHttpsAddressIsNeverRedirectedToHttp) {
  km::testing::TestCertificate certificate;
  ASSERT_TRUE(certificate.ok());
  FakeServer plain;
  plain.serve("/x.zip", "PK");
  // The server is given a pointer to the certificate's files, so the certificate is declared first
  // and is destroyed after the server.
  FakeServer secure(&certificate.server_files());
  secure.serve("/ok.json", "[1]");
  secure.on("/moved", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.url("/x.zip")); });
  HttpClientOptions options = default_http_client_options();
  // Without the test's own root the TLS handshake would fail, and the test would see a certificate
  // error where it looks for the redirect refusal.
  options.trust_root_file = certificate.trust_root();
  auto client = make_http_client(options);
  ASSERT_TRUE(client.ok());

  // The first star opens the Result, the second the shared pointer inside it.
  auto direct = http_get_bytes(**client, secure.url("/ok.json"));  // the server itself is reachable
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(*direct, "[1]");

  const std::string moved = secure.url("/moved");
  auto redirected = http_get_bytes(**client, moved);
  ASSERT_FALSE(redirected.ok());
  EXPECT_EQ(redirected.error(),
            moved +
                ": error sending request: redirect refused: an https address may only redirect to https, "
                "and only http and https are followed");
  // The error text alone would not rule out that the plain server had been asked before the
  // refusal; its request count does.
  EXPECT_EQ(plain.count("/x.zip"), 0u);
}

TEST(HttpGet, FollowsRedirectsWithinHttp) {
  FakeServer server;
  server.serve("/real.json", "[true]");
  server.on("/old.json",
            [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(server.url("/real.json")); });
  auto client = client_with();
  // The caller gets the value of the final address, with no sign of the redirect in the result.
  auto value = http_get_text(*client, server.url("/old.json"));
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(*value, json::parse("[true]"));
}

TEST(HttpGetText, ParsesExactlyOneJsonValueOfAnyType) {
  FakeServer server;
  // Exactly one of `error` and `value` is set in each case, and a null `error` selects the success
  // branch below.
  struct Case {
    const char* body;
    const char* error;
    const char* value;
  };
  // Columns count from 1: in "{} {}" the second value starts at column 4, and in the third case
  // the closing brace at column 8 stands where a name is due. Space around a single value is
  // accepted. When a name is repeated the last value wins, so "b" ends as 3.
  const Case cases[] = {
      {"", "The document is empty at line 1 column 1", nullptr},
      {"{} {}", "trailing characters at line 1 column 4", nullptr},
      {"{\"a\":1,}", "Missing a name for object member at line 1 column 8", nullptr},
      {"\"just text\"", nullptr, "\"just text\""},
      {" [1, -2, 2.5, {\"k\":null}] \n", nullptr, "[1,-2,2.5,{\"k\":null}]"},
      {"{\"b\":1,\"a\":2,\"b\":3}", nullptr, "{\"a\":2,\"b\":3}"},
  };
  auto client = client_with();
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = "/doc" + std::to_string(n++);
    server.serve(path, c.body);
    const std::string url = server.url(path);
    auto value = http_get_text(*client, url);
    if (c.error) {
      ASSERT_FALSE(value.ok()) << c.body;
      EXPECT_EQ(value.error(), url + ": " + c.error);
    } else {
      ASSERT_TRUE(value.ok()) << value.error();
      // Parsed values are compared, not text, so spacing and the order of names play no part.
      EXPECT_EQ(*value, json::parse(c.value));
    }
  }
}

TEST(JsonDocument, LimitsNestingAndRejectsAByteOrderMark) {
  // Builds arrays inside one another: nested(3) is "[[[]]]", so the number of levels equals the
  // column of the innermost opening bracket.
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(parse_json_document(nested(127)).ok());
  auto deep = parse_json_document(nested(128));
  ASSERT_FALSE(deep.ok());
  // The parser stops at the bracket that goes one level too deep, the 128th character, without
  // reading on to the end.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
  // The three bytes are the UTF-8 byte order mark; the "{}" after it would be accepted alone, so
  // the mark itself causes the refusal.
  EXPECT_FALSE(parse_json_document("\xEF\xBB\xBF{}").ok());
}

TEST(HttpAddresses, HttpsOrLoopbackAndRedirectRules) {
  struct Case {
    const char* url;
    bool ok;
  };
  // Plain http passes only for a loopback host: a full four-part 127 address, localhost in any
  // case, or [::1]. The host must match as a whole, so a name that merely begins like one fails,
  // and so does a loopback address before "@", where it is user information. This check takes the
  // https scheme in lower case only and wants a host after it.
  const Case cases[] = {
      {"https://mods.example.com/x.zip", true},
      {"http://127.0.0.1:8080/x.zip", true},
      {"http://127.4.5.6/x", true},
      {"http://localhost/x", true},
      {"http://LOCALHOST:99", true},
      {"http://[::1]:8765/x", true},
      {"http://mods.example.com/x.zip", false},
      {"http://127.0.0.1.evil.test/x", false},
      {"http://127.0.0.1@evil.test/x", false},
      {"http://localhost.evil.test/x", false},
      {"http://128.0.0.1/x", false},
      {"http://127.0.0/x", false},
      {"HTTPS://mods.example.com/x", false},
      {"ftp://127.0.0.1/x", false},
      {"https://", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_https_or_loopback(c.url), c.ok) << c.url;
  EXPECT_EQ(allowed_redirect_protocols("https://a/b"), "https");
  // Unlike the check above, this one ignores the case of the scheme. Otherwise an address written
  // with HTTPS would get the wider list and could be redirected to http.
  EXPECT_EQ(allowed_redirect_protocols("HTTPS://a/b"), "https");
  EXPECT_EQ(allowed_redirect_protocols("http://a/b"), "http,https");
}

// Answers `path` with a body that never ends (until the client goes away); counts what it sent.
void serve_endless(FakeServer& server, const std::string& path, std::atomic<uint64_t>& sent) {
  // The counter is captured by reference in both lambdas, so it must live as long as the server
  // can still be answering.
  server.on(path, [&sent](const httplib::Request&, httplib::Response& res) {
    // A chunked answer declares no length, so the client can find out that the body is too large
    // only by counting what arrives.
    res.set_chunked_content_provider("application/octet-stream", [&sent](size_t, httplib::DataSink& sink) {
      static const std::string chunk(64 * 1024, '[');
      // A failed write means the client has gone. Answering false ends the response, and without
      // that this provider would have no end.
      if (!sink.write(chunk.data(), chunk.size())) return false;
      // Counted after the write, so a chunk that could not be handed over is left out.
      sent += chunk.size();
      return true;
    });
  });
}

TEST(HttpLimits, ShippedLimitsAre32MBForDocumentsAnd512MBForArchives) {
  const HttpClientOptions options = default_http_client_options();
  // A megabyte is 1024 * 1024 bytes here: 32 * 1048576 = 33554432 and 512 * 1048576 = 536870912.
  // The error texts below divide by the same unit and so show whole numbers.
  EXPECT_EQ(options.document_limit, 33554432u);
  EXPECT_EQ(options.archive_limit, 536870912u);
  EXPECT_EQ(http_texts::body_too_large(options.document_limit), "the response body is larger than the limit of 32 MB");
  EXPECT_EQ(http_texts::body_too_large(options.archive_limit), "the response body is larger than the limit of 512 MB");
}

TEST(HttpLimits, AnEndlessBodyEndsAtTheLimitWithTheAddressAndTheLimit) {
  FakeServer server;
  // Atomic because the handlers add to it on the server's side while the test runs on its own
  // thread.
  std::atomic<uint64_t> sent{0};
  serve_endless(server, "/catalog.json", sent);
  serve_endless(server, "/mod.zip", sent);
  // This body ends by itself, at 3 MB, but still lies above the archive limit of 2 MB set below.
  server.serve("/big.zip", std::string(3 * 1024 * 1024, 'x'), 200, "application/zip");
  HttpClientOptions options = default_http_client_options();
  // Small limits keep the test short, and two different values let the error text show which of
  // them was applied: 1 MB for documents, 2 MB for archives.
  options.document_limit = 1024 * 1024;
  options.archive_limit = 2 * 1024 * 1024;
  auto client = make_http_client(options);
  ASSERT_TRUE(client.ok());

  auto document = http_get_document_bytes(**client, server.url("/catalog.json"));
  ASSERT_FALSE(document.ok());
  EXPECT_EQ(document.error(), server.url("/catalog.json") + ": the response body is larger than the limit of 1 MB");
  // The parsing read stops with the words of the limit and not with a JSON error, although the
  // endless run of "[" would also break the nesting rule.
  auto parsed = http_get_text(**client, server.url("/catalog.json"));
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(), server.url("/catalog.json") + ": the response body is larger than the limit of 1 MB");

  auto zip = http_download_file(**client, server.url("/mod.zip"));
  ASSERT_FALSE(zip.ok());
  EXPECT_EQ(zip.error(), server.url("/mod.zip") + ": the response body is larger than the limit of 2 MB");
  // http_get_bytes comes under the archive limit like a download to a file, not under the document
  // limit.
  auto declared = http_get_bytes(**client, server.url("/big.zip"));
  ASSERT_FALSE(declared.ok());
  EXPECT_EQ(declared.error(), server.url("/big.zip") + ": the response body is larger than the limit of 2 MB");
  auto declared_download = http_download_file(**client, server.url("/big.zip"));
  ASSERT_FALSE(declared_download.ok());
  EXPECT_EQ(declared_download.error(), server.url("/big.zip") + ": the response body is larger than the limit of 2 MB");

  // Stopped before the count is read, so no handler is still adding to it. Three requests met an
  // endless body, with limits of 1, 1 and 2 MB, so about 4 MB were needed and the bound of 64 MB
  // leaves ample room for buffers.
  server.stop();
  // The client stopped reading soon after each limit: what was sent is bounded (socket buffers aside).
  EXPECT_LT(sent.load(), uint64_t{64} * 1024 * 1024);
}

// The reference value: OpenSSL digests all the bytes in one call, independently of the piecewise
// digest the download keeps.
std::string whole_sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // Room for two hex digits and the zero that snprintf adds. The format pads small values, so a
    // byte of 10 becomes "0a" and the text keeps two characters per byte.
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// Bytes that differ from position to position, so a piece lost, doubled or swapped shows.
std::string counting_bytes(size_t size) {
  std::string out(size, '\0');
  // The first term alone repeats every 256 bytes, which would hide swapped pieces of 16 KB. The
  // second adds one every 4099 bytes: position 0 gives 0, while position 16384 gives 0 + 3 = 3.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  return out;
}

// The body is held in a sealed memory file and its digest taken piece by piece as it arrives: at
// sizes around curl's 16 KB pieces and across several receive buffers, the digest is that of the
// whole body, the bytes are the body, and neither the file nor its size can change any more.
TEST(HttpDownloadFile, HoldsTheBodyInASealedMemoryFileWithTheDigestOfWhatArrived) {
  FakeServer server;
  struct Case {
    const char* path;
    size_t size;
  };
  // The size 16385 leaves a single byte for a second piece, and 3 MB + 7 leaves 7 bytes after the
  // last full 16 KB, so incomplete last pieces are covered for small and large bodies.
  const Case cases[] = {{"/one", 1},
                        {"/piece", 16384},
                        {"/piece-and-one", 16385},
                        {"/mod.zip", 300 * 1024},
                        {"/large.zip", 3 * 1024 * 1024 + 7}};
  for (const Case& c : cases) server.serve(c.path, counting_bytes(c.size), 200, "application/zip");
  server.serve("/empty", "", 204);
  auto client = client_with();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string body = counting_bytes(c.size);
    auto file = http_download_file(*client, server.url(c.path));
    ASSERT_TRUE(file.ok()) << file.error();
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(file->bytes() == body);
    EXPECT_EQ(file->sha256_hex(), whole_sha256(body));

    // No path on any disk: the only reference is the open memory file.
    char link[256] = {0};
    // readlink adds no terminating zero. The array starts zeroed and its last byte is not offered,
    // so `link` is a proper C string whatever the length.
    ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(file->fd())).c_str(), link, sizeof link - 1), 0);
    // rfind with position 0 tests for a prefix; Linux adds " (deleted)" after the name of a memory
    // file, so the whole link would not match.
    EXPECT_EQ(std::string(link).rfind("/memfd:kelvors-mods-download", 0), 0u) << link;
    // Equality, not a test of single bits: the file must be closed to shrinking, growing and
    // writing, and also to any further change of its seals.
    EXPECT_EQ(::fcntl(file->fd(), F_GET_SEALS), F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    // Cleared first so that the EPERM checked below comes from this pwrite and not from an earlier
    // call.
    errno = 0;
    EXPECT_EQ(::pwrite(file->fd(), "x", 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
    // Cutting the file to 0 bytes is refused by the shrink seal, which is separate from the write
    // seal tested just before.
    EXPECT_EQ(::ftruncate(file->fd(), 0), -1);
    // Read again after the two refused changes, to show that they left nothing behind.
    EXPECT_TRUE(file->bytes() == body);
  }

  // An answer without a body still gives a usable file with a digest, and it is sealed exactly
  // like the others.
  auto empty = http_download_file(*client, server.url("/empty"));
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->bytes(), "");
  EXPECT_EQ(empty->sha256_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(::fcntl(empty->fd(), F_GET_SEALS), F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);

  // No answer was registered for this path, so the server's 404 must come back as an error and not
  // as a file holding an error page.
  auto refused = http_download_file(*client, server.url("/missing"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), server.url("/missing") + ": HTTP 404 Not Found");
}

// The kernel may refuse the write seal for a moment (EBUSY while it still holds a page of the
// file): the seal is asked again, and a refusal that lasts gets the seal that stops every later
// write instead, which is all a file no other process can reach needs. Any other refusal fails
// the download with words that name the sealing.
TEST(HttpDownloadFile, SealingIsAskedAgainWhileTheKernelIsBusyAndARealRefusalSaysSo) {
  // The two sets differ in the write seal alone. Both contain F_SEAL_SEAL, after which no further
  // seal can be added, so whichever set is accepted first is final and must be complete.
  constexpr int kFull = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  constexpr int kFutureWrite = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;
  struct Case {
    const char* name;
    std::function<int(int seals, int call)> answer;  // the error number for that call, 0 for success
    // The full sequence of requested sets, so that the number of attempts and the moment of the
    // fallback are both checked.
    std::vector<int> asked;
    std::string error;
  };
  // With two busy answers, calls 0 and 1 fail and call 2 succeeds, which makes three requests. A
  // lasting EBUSY gives four requests for the full set and then one for the fallback, and the
  // download fails only if that is refused too. EINVAL is not repeated: one request, then the
  // error.
  const std::vector<Case> cases = {
      {"busy twice", [](int, int call) { return call < 2 ? EBUSY : 0; }, {kFull, kFull, kFull}, ""},
      {"busy for good on the write seal",
       [](int seals, int) { return seals & F_SEAL_WRITE ? EBUSY : 0; },
       {kFull, kFull, kFull, kFull, kFutureWrite},
       ""},
      {"busy for good",
       [](int, int) { return EBUSY; },
       {kFull, kFull, kFull, kFull, kFutureWrite},
       "could not seal the download in memory: Device or resource busy (os error 16)"},
      {"refused",
       [](int, int) { return EINVAL; },
       {kFull},
       "could not seal the download in memory: Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> asked;
    // The lambda takes the place of the system call, so 7 is just a number passed through and no
    // such file needs to be open.
    const Status sealed = seal_download_file(7, [&](int fd, int seals) {
      EXPECT_EQ(fd, 7);
      asked.push_back(seals);
      // The current call is already in `asked`, hence the minus one: the first call has number 0.
      // Like the system call, the lambda reports a refusal through errno together with -1.
      errno = c.answer(seals, static_cast<int>(asked.size()) - 1);
      return errno == 0 ? 0 : -1;
    });
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(sealed.ok() ? "" : sealed.error(), c.error);
  }
}

// A body that breaks off, and a body the sink cannot take, end the download with their own words.
TEST(HttpDownloadFile, ABodyThatBreaksOffOrCannotBeKeptIsAnError) {
  FakeServer server;
  // Declares 1 MB, sends half of it, then closes the connection.
  server.on("/cut.zip", [](const httplib::Request&, httplib::Response& res) {
    // `offset` is how much has been sent so far. The first call, at 0, sends 512 KB; the next, at
    // 524288, answers false, which ends the response with half of the declared 1 MB outstanding.
    res.set_content_provider(1024 * 1024, "application/zip", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset >= 512 * 1024) return false;
      static const std::string half(512 * 1024, 'h');
      return sink.write(half.data(), half.size());
    });
  });
  auto client = client_with();
  auto cut = http_download_file(*client, server.url("/cut.zip"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), server.url("/cut.zip") +
                             ": error reading response body: the connection closed before the whole body arrived");

  // A sink's refusal is worded as a failed write of the download.
  server.serve("/mod.zip", std::string(64 * 1024, 'm'), 200, "application/zip");
  // Calls the client directly to pass its own sink, so the error further down has no address in
  // front of it.
  auto refused = client->get(HttpRequest{.url = server.url("/mod.zip"), .body_sink = [](std::string_view) -> Status {
                                           // The sink refuses the first piece it gets and answers
                                           // only the system's text; the client adds the words
                                           // about writing the download.
                                           return err(os_error_text(ENOSPC));
                                         }});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "could not write the download: No space left on device (os error 28)");
}

TEST(HttpStatusText, TheRegistrysCurrentPhrasesAndUnknownCodes) {
  struct Case {
    long code;
    const char* text;
  };
  // The number always stays in the text, so a code without a phrase can still be recognised. Codes
  // inside the 2xx range, such as 299, are treated no differently.
  const Case cases[] = {
      {404, "404 Not Found"},
      {503, "503 Service Unavailable"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {302, "302 Found"},
      {413, "413 Content Too Large"},
      {422, "422 Unprocessable Content"},
      {418, "418 <unknown status code>"},  // reserved as unused: no phrase
      {306, "306 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_text(c.code), c.text) << c.code;
  EXPECT_EQ(http_texts::http_status(413), "HTTP 413 Content Too Large");
}

// Every verb of the client, each answering one comparable text: "status {n}" for an answer
// ("status 2xx" for get(), which answers only the body of a 2xx), else "error: {text}".
struct Verb {
  const char* name;
  // The request is taken by value, so a verb may change its copy, as "head" does, without
  // affecting the next case.
  std::function<std::string(HttpClient&, HttpRequest)> run;
};

// Callers name T themselves: a lambda is not yet a std::function, so T could not be deduced from
// the second parameter.
template <class T>
std::string outcome_text(const Result<T>& result, const std::function<std::string(const T&)>& ok) {
  return result.ok() ? ok(*result) : "error: " + result.error();
}

std::vector<Verb> every_verb() {
  // Copied into the lambdas below, because they run after this function has returned.
  const auto status = [](const HttpReply& reply) { return "status " + std::to_string(reply.status); };
  return {
      {"get",
       [](HttpClient& c, HttpRequest r) {
         // get() gives no status code, only the body, so any success is reported with one fixed
         // text.
         return outcome_text<std::string>(c.get(r), [](const std::string&) { return std::string("status 2xx"); });
       }},
      {"send", [status](HttpClient& c, HttpRequest r) { return outcome_text<HttpReply>(c.send(r), status); }},
      {"head",
       [status](HttpClient& c, HttpRequest r) {
         // A head request has no method of its own; it is send() with this flag set on the
         // request.
         r.head = true;
         return outcome_text<HttpReply>(c.send(r), status);
       }},
      {"post_json",
       [status](HttpClient& c, HttpRequest r) { return outcome_text<HttpReply>(c.post_json(r, "{}"), status); }},
      {"post", [status](HttpClient& c, HttpRequest r) { return outcome_text<HttpReply>(c.post(r, "{}"), status); }},
  };
}

TEST(HttpVerbs, EveryVerbKeepsTheSameSchemeTrustAndRedirectRules) {
  km::testing::TestCertificate certificate;
  ASSERT_TRUE(certificate.ok());
  FakeServer plain;
  FakeServer secure(&certificate.server_files());
  // Any request that got here would be answered with success, so a redirect wrongly followed would
  // turn up in the results as a 2xx status.
  plain.on("/target",
           [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  plain.redirect("/to-ftp", "ftp://127.0.0.1/x.zip");
  // The path leads back to itself, so the client's limit of 2 redirects is what ends the chain.
  plain.redirect("/loop", "/loop");
  plain.redirect("/moved", plain.url("/target"));
  secure.on("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  secure.redirect("/down", plain.url("/target"));

  HttpClientOptions options = default_http_client_options();
  options.trust_root_file = certificate.trust_root();
  options.max_redirects = 2;
  auto client = make_http_client(options);
  ASSERT_TRUE(client.ok());
  // A copy with one option changed, so a difference between the two clients can come only from
  // https_only.
  HttpClientOptions https_options = options;
  https_options.https_only = true;
  auto https_client = make_http_client(https_options);
  ASSERT_TRUE(https_client.ok());
  // Plain pointers for the table; the two results above own the clients and outlive the loops.
  HttpClient* const lenient = client->get();
  HttpClient* const strict = https_client->get();

  const std::string refused =
      "error: error sending request: redirect refused: an https address may only redirect to https, and only http "
      "and https are followed";
  struct Case {
    const char* what;
    HttpClient* client;
    HttpRequest request;
    std::string get;     // what get() answers
    std::string others;  // what every other verb answers
  };
  // The two answers differ where a redirect is left alone: get() can return only a 2xx body and so
  // reports an error, while the other verbs hand over the 302 as a normal reply. Setting
  // local_page has the same effect here as switching follow_redirects off. Refusals read the same
  // for every verb, since they end the request before there is a final status.
  const Case cases[] = {
      {"http where https is required",
       strict,
       {.url = plain.url("/target")},
       "error: builder error: this client speaks only https",
       "error: builder error: this client speaks only https"},
      {"https with the client's own trust root", lenient, {.url = secure.url("/ok")}, "status 2xx", "status 200"},
      {"https where https is required", strict, {.url = secure.url("/ok")}, "status 2xx", "status 200"},
      {"https redirected to http where https is required", strict, {.url = secure.url("/down")}, refused, refused},
      {"a redirect to another scheme", lenient, {.url = plain.url("/to-ftp")}, refused, refused},
      {"an https address redirected to http", lenient, {.url = secure.url("/down")}, refused, refused},
      {"more redirects than allowed",
       lenient,
       {.url = plain.url("/loop")},
       "error: error sending request: too many redirects",
       "error: error sending request: too many redirects"},
      {"a redirect not followed",
       lenient,
       {.url = plain.url("/moved"), .follow_redirects = false},
       "error: HTTP 302 Found",
       "status 302"},
      {"a local page's redirect",
       lenient,
       {.url = plain.url("/moved"), .local_page = true},
       "error: HTTP 302 Found",
       "status 302"},
  };
  // Each of the 5 verbs meets each of the 9 cases, 45 requests in all, so a rule kept by one verb
  // but not another shows with both names in the trace.
  for (const Verb& verb : every_verb()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(verb.name) + ": " + c.what);
      // The name is compared with a std::string so that the characters count; comparing two char
      // pointers would compare addresses.
      EXPECT_EQ(verb.run(*c.client, c.request), verb.name == std::string("get") ? c.get : c.others);
    }
  }
  // No refused or unfollowed redirect reached its target, and http was never asked where https was required.
  for (const auto& request : plain.log()) EXPECT_NE(request.path, "/target") << request.method;
}

}  // namespace
}  // namespace km
