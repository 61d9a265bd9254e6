// HTTP_Server: what reaches a handler is a whole request of bounded size
// that arrived in bounded time; slow or oversized header blocks are
// answered by the gate and never hold the workers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/http/http_server.h"
#include "framework/http/json_restful_client.h"
#include "support/raw_http.h"
#include "test_server.h"

namespace {

class Gated : public ::testing::Test {
 protected:
  void start(const HTTP_Server::Limits& limits, HTTP_Server* tls = nullptr) {
    server_.reset(tls != nullptr ? tls : new HTTP_Server(limits));
    server_->Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      ++handled_;
      res.set_content("{\"key\":\"" + req.get_header_value("X-Key") + "\"}", "application/json");
    });
    server_->Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      ++handled_;
      res.set_content(req.body, "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::unique_ptr<HTTP_Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> handled_{0};
};

TEST_F(Gated, OnlyWholeBoundedRequestsReachTheHandlers) {
  HTTP_Server::Limits limits;
  limits.max_header_bytes = 4096;
  limits.header_timeout_ms = 300;
  limits.request_timeout_ms = 600;
  limits.max_body_bytes = 1000;
  start(limits);
  const std::string get = "GET /hello HTTP/1.1\r\nHost: x\r\n";
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  struct Row {
    const char* name;
    std::string request;
    int status;
    const char* body = nullptr;  // what the handler got (echoed), when it ran
  };
  const std::vector<Row> rows = {
      {"whole request", get + "X-Key: k1\r\n\r\n", 200},
      {"header block past the limit", get + "X-Pad: " + std::string(5000, 'p') + "\r\n\r\n", 431},
      {"many short header lines", get + [] {
         std::string lines;
         for (int i = 0; i < 2000; ++i) lines += "A: b\r\n";
         return lines;
       }(), 431},
      {"header block never ends", get + "X-Key: k1\r\n", 408},
      {"NUL in a header value", get + std::string("X-Key: k1\0tail\r\n\r\n", 18), 400},
      {"body past the limit", post + "Content-Length: 1001\r\n\r\n", 413},
      {"body that never arrives", post + "Content-Length: 10\r\n\r\n12345", 408},
      // Framing (RFC 9112 section 6).
      {"neither length nor chunks: an empty body", post + "\r\n", 200, ""},
      {"bytes after a body without length are not read", post + "\r\nGET /hello HTTP/1.1\r\n\r\n", 200, ""},
      {"a length", post + "Content-Length: 5\r\n\r\nhello", 200, "hello"},
      {"the same length twice", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"two lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"a negative length", post + "Content-Length: -1\r\n\r\n", 400},
      {"a length that is not a number", post + "Content-Length: 5x\r\n\r\nhello", 400},
      {"a length past 64 bits", post + "Content-Length: 99999999999999999999999\r\n\r\n", 413},
      {"chunks", chunked + "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", 200, "hello world"},
      {"chunks with a trailer", chunked + "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", 200, "hello"},
      {"a negative chunk size", chunked + "-5\r\nhello\r\n0\r\n\r\n", 400},
      {"a chunk size that is not hexadecimal", chunked + "0x5\r\nhello\r\n0\r\n\r\n", 400},
      {"a chunk size of 2^63 - 1", chunked + "7fffffffffffffff\r\nhello", 413},
      {"chunk sizes past the limit together", chunked + "3e8\r\n" + std::string(1000, 'a') + "\r\n1\r\nb", 413},
      {"a chunk without its line end", chunked + "5\r\nhelloXX0\r\n\r\n", 400},
      {"a coding other than chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 501},
      {"a length and chunks", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"a field name with a blank", post + "Content-Length : 5\r\n\r\nhello", 400},
  };
  for (const Row& row : rows) {
    int before = handled_;
    Raw_Connection c(port_);
    ASSERT_TRUE(c.ok());
    c.send(row.request);
    std::string reply = c.receive(5000);
    EXPECT_EQ(row.status, raw_status(reply)) << row.name << ": " << reply.substr(0, 120);
    EXPECT_EQ(row.status == 200 ? before + 1 : before, handled_.load()) << row.name;
    if (row.body != nullptr) {
      std::string::size_type at = reply.find("\r\n\r\n");
      EXPECT_EQ(row.body, at == std::string::npos ? "?" : reply.substr(at + 4)) << row.name;
    }
  }
}

// Bodies arrive in the gate too: with one worker, a request is served
// while several connections have sent their header block and part of
// their body, and those are still waiting when it is answered (a worker
// that read their bodies would have had to wait for the first of them to
// time out). A client that ends its side before the body is whole is
// answered 400 at once, and one that waits for "100 Continue" gets it from
// the gate, once.
TEST_F(Gated, SlowBodiesDoNotHoldTheWorkers) {
  HTTP_Server::Limits limits;
  limits.workers = 1;
  limits.request_timeout_ms = 60000;
  start(limits);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
  std::vector<std::unique_ptr<Raw_Connection>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.emplace_back(new Raw_Connection(port_));
    ASSERT_TRUE(slow.back()->ok());
    ASSERT_TRUE(slow.back()->send(head + "0123456789"));
  }
  JSON_RESTful_Client client("127.0.0.1", port_, false, false);
  client.set_timeouts(0, 20000);
  json::Value reply;
  ASSERT_TRUE(client.get("/hello", &reply));
  for (auto& c : slow) EXPECT_EQ("", c->available()) << "still waiting for the rest of its body";
  EXPECT_EQ(1, handled_.load());

  // Cut short: answered at once, long before the request's time is up.
  slow[0]->shutdown_write();
  EXPECT_EQ(400, raw_status(slow[0]->receive(20000)));

  Raw_Connection expecting(port_);
  ASSERT_TRUE(expecting.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  std::string interim;
  for (int i = 0; i < 100 && interim.find("\r\n\r\n") == std::string::npos; ++i) interim += expecting.receive(200);
  EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", interim);
  ASSERT_TRUE(expecting.send("hello"));
  std::string answer = expecting.receive(20000);
  EXPECT_EQ(200, raw_status(answer)) << answer;
  EXPECT_EQ(std::string::npos, answer.find("100 Continue")) << "one interim answer only: " << answer;
  EXPECT_EQ("hello", answer.substr(answer.find("\r\n\r\n") + 4));
}

TEST_F(Gated, SlowHeaderBlocksDoNotHoldTheWorkers) {
  HTTP_Server::Limits limits;
  limits.workers = 2;
  start(limits);
  // Twice as many connections as workers, each dripping its header block
  // (a byte at a time) for longer than the whole test.
  std::vector<std::unique_ptr<Raw_Connection>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.emplace_back(new Raw_Connection(port_));
    ASSERT_TRUE(slow.back()->ok());
    slow.back()->send("G");
  }
  std::atomic<bool> done{false};
  std::thread drip([&] {
    while (!done) {
      for (auto& c : slow) c->send("E");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  for (int i = 0; i < 3; ++i) {
    JSON_RESTful_Client client("127.0.0.1", port_, false, false);
    client.set_timeouts(0, 20000);
    HTTP_Request request("GET", "/hello");
    request.headers().put("X-Key", "k" + std::to_string(i));
    json::Value reply;
    EXPECT_TRUE(client.get(request, &reply)) << i;
    EXPECT_EQ("k" + std::to_string(i), reply["key"]);
  }
  done = true;
  drip.join();
}

TEST_F(Gated, TlsConnectionsPassTheSameGate) {
  Self_Signed_Cert cert;
  ASSERT_TRUE(cert.ok());
  HTTP_Server::Limits limits;
  limits.header_timeout_ms = 300;
  start(limits, new HTTP_Server(cert.cert_file(), cert.key_file(), limits));
  ASSERT_TRUE(server_->is_valid());
  JSON_RESTful_Client client("127.0.0.1", port_, true, false);
  client.set_tls(cert.cert_file(), true);
  HTTP_Request request("GET", "/hello");
  request.headers().put("X-Key", "over-tls");
  json::Value reply;
  ASSERT_TRUE(client.get(request, &reply));
  EXPECT_EQ("over-tls", reply["key"]);
  json::Value body = json::Object{{"a", json::Array{1, 2}}};
  ASSERT_TRUE(client.post(HTTP_Request("POST", "/echo"), &body, &reply));
  EXPECT_EQ(body, reply);

  // A connection that never finishes its handshake is closed by the gate.
  Raw_Connection idle(port_);
  ASSERT_TRUE(idle.ok());
  idle.send("\x16\x03\x01");
  EXPECT_EQ("", idle.receive(5000));
  EXPECT_EQ(2, handled_.load());

  HTTP_Server broken("/nonexistent/cert.pem", "/nonexistent/key.pem");
  EXPECT_FALSE(broken.is_valid());
}

}  // namespace
