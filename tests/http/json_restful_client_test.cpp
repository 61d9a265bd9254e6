/*
 * Drives JSON_RESTful_Client against a local Test_Server whose handlers echo the request, set a
 * cookie, return a chosen status, send large, streamed or deeply nested bodies, or block until
 * released. Client_Test registers those routes in SetUp. TearDown releases any blocked handler so
 * the server can join its threads when destroyed. The tests cover query and header merging, body
 * framing, connection reuse, per-client cookies, the single log line written per failure, reply
 * size limits, malformed requests, timeouts and TLS trust.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "framework/http/json_restful_client.h"
#include "support/log_capture.h"
#include "test_server.h"

namespace {

// Echoes what the server received as JSON: method, target, headers (lower
// case names), body, and the client's port (same port = same connection).
void echo(const httplib::Request& req, httplib::Response& res) {
  // Later duplicates overwrite earlier ones in this object, so only the last value of a repeated
  // field is echoed.
  json::Value headers = json::Object();
  for (const auto& h : req.headers) {
    std::string name = h.first;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[name] = h.second;
  }
  json::Value out = {{"method", req.method},  {"target", req.target},
                     {"headers", headers},     {"body", req.body},
                     {"client_port", req.remote_port}};
  res.set_content(json::dump(out), "application/json");
}

class Client_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& http = server_.http();
    http.Get("/echo", echo);
    http.Post("/echo", echo);
    http.Get("/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "session=s-42; Path=/");
      res.set_content("{}", "application/json");
    });
    // The digits in the path become the status, while the body stays a JSON error object, so tests
    // can see that the reply is still parsed when the call fails.
    http.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content(R"({"Status":"Failed","Message":"no such thing"})", "application/json");
    });
    http.Get("/html-error", [](const httplib::Request&, httplib::Response& res) {
      res.status = 502;
      res.set_content("<html>bad gateway</html>", "text/html");
    });
    http.Get("/text", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("pong", "text/plain");
    });
    // Status 200 with no body, used to check that an empty reply counts as not JSON.
    http.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    // A JSON string of the asked number of bytes, with its length announced
    // or streamed without one.
    http.Get(R"(/big/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // Two bytes go to the quotes, so /big/N sends exactly N bytes; for example, /big/2048 is a
      // quote, 2046 x's and a quote.
      res.set_content("\"" + std::string(std::stoul(req.matches[1]) - 2, 'x') + "\"", "application/json");
    });
    http.Get(R"(/stream/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      std::size_t total = std::stoul(req.matches[1]);
      // The provider is called with the running offset and writes spaces in pieces of at most 64
      // KiB until total bytes are out, then signals done. No Content-Length is sent, so the client
      // can only enforce its limit by counting while it reads.
      res.set_chunked_content_provider("application/json", [total](size_t offset, httplib::DataSink& sink) {
        if (offset >= total) {
          sink.done();
          return true;
        }
        std::string piece(std::min<std::size_t>(64 << 10, total - offset), ' ');
        return sink.write(piece.data(), piece.size());
      });
    });
    http.Get("/deep", [](const httplib::Request&, httplib::Response& res) {
      // This is 100000 nested arrays in 200000 bytes, which the client reports as not JSON, as the
      // row for /deep below expects.
      res.set_content(std::string(100000, '[') + std::string(100000, ']'), "application/json");
    });
    // Blocks for up to ten seconds, or until TearDown sets released_, so the timeout test does not
    // leave a handler stuck for the full wait.
    http.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      res.set_content("{}", "application/json");
    });
    ASSERT_GT(server_.start(), 0);
  }

  // The flag is set under the mutex before notifying, so a handler that has not started waiting
  // yet still sees it true in its predicate.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  Test_Server server_;  // last: stops (joining its handlers) before the rest goes
};

// A request header overrides a client-wide one of the same name regardless of case, and the client
// adds Accept: application/json itself. Query values are encoded, so 'host 1&2' becomes
// host%201%262.
TEST_F(Client_Test, GetSendsQueryAndHeadersAndParsesTheReply) {
  JSON_RESTful_Client client("127.0.0.1", server_.port(), false, true);
  ASSERT_TRUE(static_cast<bool>(client));
  ASSERT_TRUE(client.set_header("X-Access-Key", "k1"));
  HTTP_Request req("GET", "/echo", false);
  req.append_query("hostId", "host 1&2");
  req.append_query("current", static_cast<std::uint64_t>(1));
  req.headers().put("X-Request-Id", "r-1", true);
  req.headers().put("x-access-key", "from-request", true);
  CGI_Response response;
  json::Value reply;
  ASSERT_TRUE(client.get(req, response, &reply));
  EXPECT_EQ(200, response.status());
  EXPECT_EQ("GET", reply["method"]);
  EXPECT_EQ("/echo?hostId=host%201%262&current=1", reply["target"]);
  EXPECT_EQ("r-1", reply["headers"]["x-request-id"]);
  EXPECT_EQ("from-request", reply["headers"]["x-access-key"]);
  EXPECT_EQ("application/json", reply["headers"]["accept"]);
  EXPECT_EQ("application/json", *response.headers().get("content-type"));

  // The string overload sends the target as given and still carries the client-wide X-Access-Key
  // set earlier.
  json::Value plain;
  ASSERT_TRUE(client.get("/echo?a=1", &plain));
  EXPECT_EQ("/echo?a=1", plain["target"]);
  EXPECT_EQ("k1", plain["headers"]["x-access-key"]);
}

TEST_F(Client_Test, PostSendsTheBodyAsJsonPlainOrChunked) {
  JSON_RESTful_Client client("127.0.0.1", server_.port(), false, true);
  json::Value body = {{"inst-1", {{"ResourceType", "UNICLOUD::ECS::Instance"},
                                  {"Properties", {{"Action", "stop"}, {"Name", "\xe8\xaf\xb7"}}}}}};
  // The same body is sent with a Content-Length and then chunked. The echoed raw text is parsed
  // again and compared, so non-ASCII content must survive both framings, and neither mode may send
  // Expect.
  for (bool chunked : {false, true}) {
    client.streaming(chunked);
    HTTP_Request req("POST", "/echo", false);
    CGI_Response response;
    json::Value reply;
    ASSERT_TRUE(client.post(req, &body, response, &reply)) << chunked;
    EXPECT_EQ("POST", reply["method"]);
    json::Value sent;
    ASSERT_TRUE(json::load(reply["body"].get<std::string>(), sent));
    EXPECT_EQ(body, sent);
    EXPECT_EQ("application/json", reply["headers"]["content-type"]);
    EXPECT_EQ(chunked, reply["headers"].contains("transfer-encoding")) << reply.dump();
    EXPECT_EQ(!chunked, reply["headers"].contains("content-length"));
    EXPECT_FALSE(reply["headers"].contains("expect"));
  }
  json::Value reply;
  // A null body pointer posts an empty body.
  ASSERT_TRUE(client.post(HTTP_Request("POST", "/echo", false), nullptr, &reply));
  EXPECT_EQ("", reply["body"]);
}

TEST_F(Client_Test, OneClientKeepsItsConnectionUnlessAskedNotTo) {
  // With keep-alive on, both calls come from one client port; with it off, each call opens a new
  // connection and so gets a new port.
  for (bool keep : {true, false}) {
    JSON_RESTful_Client client("127.0.0.1", server_.port(), false, keep);
    json::Value a, b;
    ASSERT_TRUE(client.get("/echo", &a));
    ASSERT_TRUE(client.get("/echo", &b));
    EXPECT_EQ(keep, a["client_port"] == b["client_port"]) << keep;
  }
}

// Only name=value is sent back, without Set-Cookie attributes such as Path, and client b never
// sees client a's session.
TEST_F(Client_Test, CookiesLiveInOneClientUntilCleared) {
  JSON_RESTful_Client a("127.0.0.1", server_.port(), false, true);
  JSON_RESTful_Client b("127.0.0.1", server_.port(), false, true);
  json::Value reply;
  ASSERT_TRUE(a.get("/login", &reply));
  ASSERT_TRUE(a.get("/echo", &reply));
  EXPECT_EQ("session=s-42", reply["headers"]["cookie"]);
  ASSERT_TRUE(b.get("/echo", &reply));
  EXPECT_FALSE(reply["headers"].contains("cookie"));

  // Rebinding keeps the jar; clearing empties it.
  ASSERT_TRUE(a.reset("127.0.0.1", server_.port(), false));
  ASSERT_TRUE(a.get("/echo", &reply));
  EXPECT_EQ("session=s-42", reply["headers"]["cookie"]);
  a.clear_cookie();
  ASSERT_TRUE(a.get("/echo", &reply));
  EXPECT_FALSE(reply["headers"].contains("cookie"));
}

// Non-2xx statuses, including an unfollowed 302, and 2xx replies that are not JSON all make get
// return false with exactly one LM_ERROR line. The logged URL drops the query, so the Password
// value is not logged. A JSON error body is still returned in reply.
TEST_F(Client_Test, FailuresReturnFalseWithOneReadableLogLine) {
  const std::string port = std::to_string(server_.port());
  const std::string base = "HTTP GET http://127.0.0.1:" + port;
  struct Row {
    const char* path;
    int status;
    json::Value reply;  // null: no JSON reply
    std::string line;
  } rows[] = {
      {"/status/404", 404, {{"Message", "no such thing"}, {"Status", "Failed"}},
       base + "/status/404 failed: status 404.\n"},
      {"/status/500?Password=secret", 500, {{"Message", "no such thing"}, {"Status", "Failed"}},
       base + "/status/500 failed: status 500.\n"},
      {"/status/302", 302, {{"Message", "no such thing"}, {"Status", "Failed"}},
       base + "/status/302 failed: status 302.\n"},
      {"/html-error", 502, nullptr, base + "/html-error failed: status 502.\n"},
      {"/text", 200, nullptr, base + "/text failed: the reply body is not JSON (status 200, 4 bytes).\n"},
      {"/empty", 200, nullptr, base + "/empty failed: the reply body is not JSON (status 200, 0 bytes).\n"},
  };
  // One client serves every row, so a failed call must not leave it unable to make the next one.
  JSON_RESTful_Client client("127.0.0.1", server_.port(), false, true);
  for (const Row& r : rows) {
    Log_Capture log;
    CGI_Response response;
    json::Value reply = "stale";  // replaced on every call
    EXPECT_FALSE(client.get(HTTP_Request("GET", r.path, false), response, &reply)) << r.path;
    EXPECT_EQ(r.status, response.status()) << r.path;
    EXPECT_EQ(r.reply, reply) << r.path;
    EXPECT_TRUE(log.has(LM_ERROR, r.line)) << log.dump();
    EXPECT_EQ(1u, log.lines().size()) << log.dump();
  }
}

TEST_F(Client_Test, RepliesPastTheLimitsFailAndKeepNothing) {
  const std::string base = "HTTP GET http://127.0.0.1:" + std::to_string(server_.port());
  const std::size_t limit = JSON_RESTful_Client::DEFAULT_MAX_REPLY_BYTES;
  struct Row {
    std::string path;
    std::size_t max;  // 0: the default
    bool ok;
    std::string line;
  };
  // Per the expected log text, the default limit is 8388608 bytes. A reply of exactly that size
  // passes and one byte more fails. The same holds for the streamed reply, whose size is only
  // known while reading.
  const std::vector<Row> rows = {
      {"/big/" + std::to_string(limit), 0, true, ""},
      {"/big/" + std::to_string(limit + 1), 0, false,
       base + "/big/" + std::to_string(limit + 1) + " failed: the reply body exceeds 8388608 bytes (status 200).\n"},
      {"/stream/" + std::to_string(3 * limit), 0, false,
       base + "/stream/" + std::to_string(3 * limit) + " failed: the reply body exceeds 8388608 bytes (status 200).\n"},
      {"/big/2048", 1024, false, base + "/big/2048 failed: the reply body exceeds 1024 bytes (status 200).\n"},
      {"/deep", 0, false, base + "/deep failed: the reply body is not JSON (status 200, 200000 bytes).\n"},
  };
  for (const Row& r : rows) {
    JSON_RESTful_Client client("127.0.0.1", server_.port(), false, true);
    client.set_max_reply_bytes(r.max);
    Log_Capture log;
    CGI_Response response;
    json::Value reply = "stale";
    EXPECT_EQ(r.ok, client.get(HTTP_Request("GET", r.path, false), response, &reply)) << r.path;
    if (r.ok) continue;
    // On failure the reply is reset to null, and for size failures the response body is left
    // empty. /deep is exempt because its body fit the limit and was only rejected when parsed.
    EXPECT_TRUE(reply.is_null()) << r.path;
    EXPECT_TRUE(log.has(LM_ERROR, r.line)) << log.dump();
    if (r.path != "/deep") {
      EXPECT_TRUE(response.body().empty()) << r.path;
    }
  }
}

TEST_F(Client_Test, RefusedConnectionAndInvalidRequestsFailWithoutHanging) {
  // closed_port gives a port with no listener, so the connect is refused at once rather than
  // timing out.
  int port = closed_port();
  ASSERT_GT(port, 0);
  Log_Capture log;
  JSON_RESTful_Client client("127.0.0.1", port, false, true);
  CGI_Response response;
  json::Value reply;
  EXPECT_FALSE(client.get(HTTP_Request("GET", "/x", false), response, &reply));
  // Status 0 marks a transport failure with no HTTP reply at all.
  EXPECT_EQ(0, response.status());
  ASSERT_EQ(1u, log.lines().size());
  const std::string prefix = "HTTP GET http://127.0.0.1:" + std::to_string(port) +
                             "/x failed: Couldn't connect to server: ";
  EXPECT_EQ(prefix, log.lines()[0].text.substr(0, prefix.size())) << log.dump();

  log.clear();
  // A client built without a host or port tests false, and its failure line names only the path,
  // without the query.
  JSON_RESTful_Client unbound(true);
  EXPECT_FALSE(static_cast<bool>(unbound));
  EXPECT_FALSE(unbound.get("/echo?Password=secret", &reply));
  EXPECT_TRUE(log.has(LM_ERROR, "HTTP GET /echo failed: the client is not bound to a server.\n"))
      << log.dump();
  ASSERT_TRUE(unbound.reset("127.0.0.1", server_.port(), false));
  EXPECT_TRUE(unbound.get("/echo", &reply));

  // Nothing that would change the request line or the server address is sent.
  log.clear();
  HTTP_Request bad("GET", "/echo", false);
  // Writing straight into the query buffer bypasses encoding, so the client itself must reject
  // text that would alter the request line.
  bad.query_string_buffer() = "a=1 HTTP/1.1\r\nX-Evil: 1";
  EXPECT_FALSE(unbound.get(bad, &reply));
  EXPECT_TRUE(log.has(LM_ERROR, "HTTP GET http://127.0.0.1:" + std::to_string(server_.port()) +
                                    "/echo failed: invalid request line.\n"))
      << log.dump();
  EXPECT_FALSE(unbound.set_header("X-A", "1\r\nX-Evil: 1"));
  // Each host would add a path, userinfo or blank to the URL. A failed reset leaves the client
  // unbound, and ports outside 1 to 65535 are refused too.
  for (const char* host : {"", "evil.example/x?", "user@127.0.0.1", "a b"}) {
    EXPECT_FALSE(unbound.reset(host, 80, false)) << host;
    EXPECT_FALSE(static_cast<bool>(unbound));
  }
  EXPECT_FALSE(unbound.reset("127.0.0.1", 0, false));
  EXPECT_FALSE(unbound.reset("127.0.0.1", 65536, false));
}

TEST_F(Client_Test, ARequestSlowerThanTheTimeoutFails) {
  Log_Capture log;
  JSON_RESTful_Client client("127.0.0.1", server_.port(), false, true);
  // The connect timeout is 1000 ms and the request timeout 200 ms. /slow blocks far longer, so the
  // call fails with status 0 and a timeout message.
  client.set_timeouts(1000, 200);
  EXPECT_EQ(200, client.request_timeout_ms());
  CGI_Response response;
  json::Value reply;
  EXPECT_FALSE(client.get(HTTP_Request("GET", "/slow", false), response, &reply));
  EXPECT_EQ(0, response.status());
  ASSERT_EQ(1u, log.lines().size());
  const std::string prefix = "HTTP GET " + url("/slow") + " failed: Timeout was reached: ";
  EXPECT_EQ(prefix, log.lines()[0].text.substr(0, prefix.size())) << log.dump();

  // A zero or negative value restores the default rather than meaning no limit.
  client.set_timeouts(0, -1);
  EXPECT_EQ(JSON_RESTful_Client::DEFAULT_CONNECT_TIMEOUT_MS, client.connect_timeout_ms());
  EXPECT_EQ(JSON_RESTful_Client::DEFAULT_REQUEST_TIMEOUT_MS, client.request_timeout_ms());
}

// cert_ is declared before server_, so it is destroyed after the server that uses its files.
class TLS_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cert_.ok());
    server_.reset(new Test_Server(cert_.cert_file(), cert_.key_file()));
    server_->http().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"Detail":"pong"})", "application/json");
    });
    ASSERT_GT(server_->start(), 0);
  }
  Self_Signed_Cert cert_;
  std::unique_ptr<Test_Server> server_;
};

// Without a CA file the self-signed certificate is refused, and the one log line mentions the
// certificate.
TEST_F(TLS_Test, AnUntrustedCertificateIsRefusedByDefault) {
  Log_Capture log;
  JSON_RESTful_Client client("127.0.0.1", server_->port(), true, true);
  json::Value reply;
  EXPECT_FALSE(client.get("/ping", &reply));
  ASSERT_EQ(1u, log.lines().size());
  const std::string line = log.lines()[0].text;
  const std::string prefix = "HTTP GET https://127.0.0.1:" + std::to_string(server_->port()) +
                             "/ping failed: ";
  EXPECT_EQ(prefix, line.substr(0, prefix.size())) << line;
  EXPECT_NE(std::string::npos, line.find("certificate")) << line;
}

TEST_F(TLS_Test, TheCertificateIsAcceptedAsCAFileOrByExplicitOptOut) {
  {
    Log_Capture log;
    JSON_RESTful_Client client("127.0.0.1", server_->port(), true, true);
    client.set_tls(cert_.cert_file(), true);
    json::Value reply;
    ASSERT_TRUE(client.get("/ping", &reply)) << log.dump();
    EXPECT_EQ("pong", reply["Detail"]);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }
  {
    Log_Capture log;
    JSON_RESTful_Client client("127.0.0.1", server_->port(), true, true);
    client.set_tls("", false);
    json::Value reply;
    ASSERT_TRUE(client.get("/ping", &reply)) << log.dump();
    ASSERT_TRUE(client.get("/ping", &reply));
    // Two calls log a count of one, so the warning is written once per client, not once per
    // request.
    EXPECT_EQ(1u, log.count(LM_WARNING, "TLS certificate verification is off for https://127.0.0.1:" +
                                            std::to_string(server_->port()) + ".\n"))
        << log.dump();
  }
  {
    // A CA file that does not name the server's issuer is no trust at all.
    Self_Signed_Cert other;
    ASSERT_TRUE(other.ok());
    JSON_RESTful_Client client("127.0.0.1", server_->port(), true, true);
    client.set_tls(other.cert_file(), true);
    json::Value reply;
    EXPECT_FALSE(client.get("/ping", &reply));
  }
}

}  // namespace
