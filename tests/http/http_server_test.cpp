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
  struct Row {
    const char* name;
    std::string request;
    int status;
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
      {"body past the limit", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", 413},
      {"body that never arrives", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345", 400},
  };
  for (const Row& row : rows) {
    int before = handled_;
    Raw_Connection c(port_);
    ASSERT_TRUE(c.ok());
    c.send(row.request);
    std::string reply = c.receive(5000);
    EXPECT_EQ(row.status, raw_status(reply)) << row.name << ": " << reply.substr(0, 120);
    EXPECT_EQ(row.status == 200 ? before + 1 : before, handled_.load()) << row.name;
  }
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
