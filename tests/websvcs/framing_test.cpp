// The web service's HTTP and JSON-RPC framing: the token, bodies that are
// not JSON or not requests, batches, notifications, size and depth bounds,
// TLS, and a slow platform that holds only its own request.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "onestor/self_signed.h"
#include "support/log_capture.h"
#include "support/raw_http.h"
#include "websvcs/websvc_fixture.h"

namespace {

using websvc_test::TOKEN;
using websvc_test::Websvc_Test;

// A complete, valid call of the zone listing; several tests reuse it as a known-good body whose
// answer reports a total of 2 from the simulator.
const char* const ZONES = R"({"jsonrpc":"2.0","id":1,"method":"cloudos.uca.list","params":{"uuid":"entry-1","view":"Zone"}})";

// Every row posts the same valid body and varies only the Authorization value. The token must
// match exactly, with no prefix or extension accepted, while the scheme word is matched without
// regard to case. Only the rows that expect 200 reach a handler.
TEST_F(Websvc_Test, RequestsWithoutTheTokenAreRefusedBeforeAnythingRuns) {
  std::string longer = std::string(TOKEN) + "x";
  std::string shorter = std::string(TOKEN).substr(1);
  struct Row {
    const char* name;
    std::string authorization;  // empty: no header
    int status;
  } rows[] = {
      {"no header", "", 401},
      {"another token", "Bearer not-the-token", 401},
      {"a longer token", "Bearer " + longer, 401},
      {"a shorter token", "Bearer " + shorter, 401},
      {"the token alone", TOKEN, 401},
      {"another scheme", std::string("Basic ") + TOKEN, 401},
      {"the scheme alone", "Bearer ", 401},
      {"the scheme in lower case", std::string("bearer ") + TOKEN, 200},
      {"the token", std::string("Bearer ") + TOKEN, 200},
      // Longer than a header line may be: refused before any handler.
      {"a value past the line limit", "Bearer " + std::string(9000, 't'), 431},
      {"the token padded past the line limit", std::string("Bearer ") + TOKEN + std::string(9000, ' '), 431},
  };
  for (const Row& row : rows) {
    // Clearing the simulator's record for each row means the count checked below covers only this
    // row's request.
    sim_->clear_requests();
    httplib::Client client("127.0.0.1", port_);
    httplib::Headers headers;
    // An empty string in a row means the header is left out entirely rather than sent blank.
    if (!row.authorization.empty()) headers.emplace("Authorization", row.authorization);
    httplib::Result res = client.Post("/rpc", headers, ZONES, "application/json");
    ASSERT_TRUE(res) << row.name;
    EXPECT_EQ(row.status, res->status) << row.name;
    // A 401 must carry an empty body and a challenge that names only the Bearer scheme.
    if (row.status == 401) {
      EXPECT_EQ("", res->body) << row.name;
      EXPECT_EQ("Bearer", res->get_header_value("WWW-Authenticate")) << row.name;
    }
    // Both the 401 rows and the 431 rows land here. They are refused before dispatch, so the
    // simulator sees no request from them.
    if (row.status != 200) {
      EXPECT_EQ(0u, sim_requests("/")) << row.name << ": no handler ran";
    }
  }
  // A POST to the root path is not the token-free GET of console files, so it is refused as well.
  httplib::Client client("127.0.0.1", port_);
  // Only a GET of the console's files goes without the token.
  httplib::Result other = client.Post("/", "{}", "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(401, other->status) << "every other request needs the token";
}

// Each row is a body that gets a JSON-RPC error inside an HTTP 200. When no usable id could be
// read, because of a parse failure, a non-object body, an empty batch or an object id, the reply's
// id is null. Otherwise the id that was sent is echoed back.
TEST_F(Websvc_Test, Framing) {
  // The body opens 100 arrays, past the 64-level bound that the expected parse-error message
  // names.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  // The request object is 1 level, params is 2, and the 62 arrays reach 64, exactly at the bound.
  // This body parses and fails only later, in the handler, with -32602.
  std::string nested_params = R"({"jsonrpc":"2.0","id":1,"method":"cloudos.uca.ping","params":{"a":)" +
                              std::string(62, '[') + std::string(62, ']') + "}}";
  const std::string unknown = R"({"jsonrpc":"2.0","id":3,"method":"cloudos.nothing"})";
  struct Row {
    const char* name;
    std::string body;
    json::Value reply;
  } rows[] = {
      {"not JSON", "{\"jsonrpc\":", {{"jsonrpc", "2.0"}, {"id", nullptr},
                                    {"error", {{"code", -32700}, {"message", "Parse error"}, {"data", nullptr}}}}},
      {"an empty body", "", {{"jsonrpc", "2.0"}, {"id", nullptr},
                             {"error", {{"code", -32700}, {"message", "Parse error"}, {"data", nullptr}}}}},
      {"nested too deep", deep,
       {{"jsonrpc", "2.0"}, {"id", nullptr},
        {"error", {{"code", -32700}, {"message", "Parse error: nested deeper than 64 levels"}, {"data", nullptr}}}}},
      {"nested 64 levels", nested_params,
       {{"jsonrpc", "2.0"}, {"id", 1},
        {"error", {{"code", -32602}, {"message", "Failed to load uca entry from json."}, {"data", nullptr}}}}},
      {"another version", R"({"jsonrpc":"1.0","id":1,"method":"cloudos.instances"})",
       {{"jsonrpc", "2.0"}, {"id", 1},
        {"error", {{"code", -32600}, {"message", "Invalid Request: member 'jsonrpc' must be \"2.0\""}, {"data", nullptr}}}}},
      {"no method", R"({"jsonrpc":"2.0","id":"a"})",
       {{"jsonrpc", "2.0"}, {"id", "a"},
        {"error", {{"code", -32600}, {"message", "Invalid Request: a JSON-RPC message needs 'method', 'result' or 'error'"},
                   {"data", nullptr}}}}},
      {"a response", R"({"jsonrpc":"2.0","id":2,"result":true})",
       {{"jsonrpc", "2.0"}, {"id", 2},
        {"error", {{"code", -32600}, {"message", "Invalid Request: a JSON-RPC call must be a request"}, {"data", nullptr}}}}},
      {"an object id", R"({"jsonrpc":"2.0","id":{},"method":"cloudos.instances"})",
       {{"jsonrpc", "2.0"}, {"id", nullptr},
        {"error", {{"code", -32600}, {"message", "Invalid Request: member 'id' must be a number, a string or null"},
                   {"data", nullptr}}}}},
      {"a number", "42", {{"jsonrpc", "2.0"}, {"id", nullptr},
                          {"error", {{"code", -32600}, {"message", "Invalid Request: a JSON-RPC message must be an object"},
                                     {"data", nullptr}}}}},
      {"an empty batch", "[]", {{"jsonrpc", "2.0"}, {"id", nullptr},
                                {"error", {{"code", -32600}, {"message", "Invalid Request: empty batch"}, {"data", nullptr}}}}},
      {"an unknown method", unknown,
       {{"jsonrpc", "2.0"}, {"id", 3},
        {"error", {{"code", -32601}, {"message", "Method not found: cloudos.nothing"}, {"data", nullptr}}}}},
      {"a null id is answered", R"({"jsonrpc":"2.0","id":null,"method":"cloudos.uca.ping","params":[]})",
       {{"jsonrpc", "2.0"}, {"id", nullptr},
        {"error", {{"code", -32602}, {"message", "Invalid params: params type must be object."}, {"data", nullptr}}}}},
  };
  // JSON-RPC errors travel in the body. Every row therefore expects HTTP status 200 and a JSON
  // content type.
  for (const Row& row : rows) {
    httplib::Result res = post(row.body);
    ASSERT_TRUE(res) << row.name;
    EXPECT_EQ(200, res->status) << row.name;
    EXPECT_EQ("application/json", res->get_header_value("Content-Type")) << row.name;
    json::Value reply;
    ASSERT_TRUE(json::load(res->body, reply)) << row.name << ": " << res->body;
    EXPECT_EQ(row.reply, reply) << row.name;
  }
}

// An id is echoed as the text it was sent as, alone and in a batch.
TEST_F(Websvc_Test, NumericIdsComeBackAsSent) {
  // The ids cover values past the 64-bit range (one over the unsigned maximum, one under the
  // signed minimum), a trailing zero, exponents and negative zero. Each would change if it were
  // parsed into a number and printed again, so finding the exact text shows the id is carried
  // verbatim.
  const char* ids[] = {"7", "-3", "123456789012345678901234567890", "18446744073709551616", "-9223372036854775809",
                       "1.10", "1e3", "2.5E-3", "-0.0"};
  for (const char* id : ids) {
    std::string call = std::string(R"({"jsonrpc":"2.0","method":"cloudos.instances","id":)") + id + "}";
    httplib::Result res = post(call);
    ASSERT_TRUE(res) << id;
    // The comma after the id anchors the end of the match, so "7" cannot match inside "70". It
    // also relies on the reply writing id before result or error.
    EXPECT_NE(std::string::npos, res->body.find(std::string("\"id\":") + id + ",")) << id << " -> " << res->body;
    EXPECT_NE(std::string::npos, res->body.find("CloudOS_Proxy")) << id;
    // An error answer, and answers of a batch, keep the text too.
    std::string unknown = std::string(R"({"jsonrpc":"2.0","method":"cloudos.none","id":)") + id + "}";
    // The good call sits between two unknown-method calls, so both error answers and the result in
    // the middle must each keep the id's text.
    res = post("[" + unknown + "," + call + "," + unknown + "]");
    ASSERT_TRUE(res) << id;
    json::Value reply;
    ASSERT_TRUE(json::load(res->body, reply)) << res->body;
    ASSERT_EQ(3u, reply.size()) << res->body;
    std::string::size_type at = 0;
    // Each search starts one past the previous hit, which requires three separate occurrences, one
    // per answer.
    for (int i = 0; i < 3; ++i) {
      at = res->body.find(std::string("\"id\":") + id + ",", at);
      EXPECT_NE(std::string::npos, at) << id << " answer " << i << ": " << res->body;
      if (at == std::string::npos) break;
      ++at;
    }
    // The third answer is an error, so it belongs to the second unknown call. This shows the batch
    // answers come back in the order of the calls.
    EXPECT_EQ(-32601, reply[2]["error"]["code"]) << res->body;
  }
}

TEST_F(Websvc_Test, BatchesAnswerEachCallInOrder) {
  // The batch holds six entries: a good call, one without jsonrpc, an unknown method, a
  // notification, array params, and ZONES again reusing id 1. The notification gets no answer,
  // which leaves five. The repeated id 1 is answered both times.
  std::string batch = std::string("[") +
                      R"({"jsonrpc":"2.0","id":1,"method":"cloudos.instances"},)" +
                      R"({"id":2,"method":"cloudos.instances"},)" +
                      R"({"jsonrpc":"2.0","id":3,"method":"cloudos.nothing"},)" +
                      R"({"jsonrpc":"2.0","method":"cloudos.uca.list","params":{"uuid":"entry-1","view":"Zone"}},)" +
                      R"({"jsonrpc":"2.0","id":4,"method":"cloudos.uca.ping","params":[1]},)" + ZONES + "]";
  httplib::Result res = post(batch);
  ASSERT_TRUE(res);
  ASSERT_EQ(200, res->status);
  json::Value reply = json::Value::parse(res->body);
  ASSERT_TRUE(reply.is_array()) << res->body;
  ASSERT_EQ(5u, reply.size()) << "the notification is not answered: " << res->body;
  EXPECT_EQ(1, reply[0]["id"]);
  EXPECT_EQ("CloudOS_Proxy", reply[0]["result"][0]["name"]);
  EXPECT_EQ(2, reply[1]["id"]);
  EXPECT_EQ(-32600, reply[1]["error"]["code"]);
  EXPECT_EQ(3, reply[2]["id"]);
  EXPECT_EQ(-32601, reply[2]["error"]["code"]);
  EXPECT_EQ(4, reply[3]["id"]);
  EXPECT_EQ(-32602, reply[3]["error"]["code"]);
  EXPECT_EQ(1, reply[4]["id"]);
  EXPECT_EQ(2, reply[4]["result"]["total"]);
  // The zone list reached the simulator twice, once for the notification and once for ZONES.
  EXPECT_EQ(2u, sim_requests("/uca/compute/v3.0/zone/list")) << "the notification ran too";
}

// When every call in a body is a notification, the reply is 204 with no body. This holds even for
// an unknown method, whose error is dropped.
TEST_F(Websvc_Test, NotificationsAloneGetNoBody) {
  const char* notification = R"({"jsonrpc":"2.0","method":"cloudos.uca.list","params":{"uuid":"entry-1","view":"Zone"}})";
  struct Row {
    const char* name;
    std::string body;
  } rows[] = {
      {"one notification", notification},
      {"an unknown method", R"({"jsonrpc":"2.0","method":"cloudos.nothing"})"},
      {"a batch of notifications", std::string("[") + notification + "," + notification + "]"},
  };
  for (const Row& row : rows) {
    httplib::Result res = post(row.body);
    ASSERT_TRUE(res) << row.name;
    EXPECT_EQ(204, res->status) << row.name;
    EXPECT_EQ("", res->body) << row.name;
  }
  // Three zone lists reached the simulator: the single notification and the two in the batch. The
  // unknown method reaches none.
  EXPECT_EQ(3u, sim_requests("/uca/compute/v3.0/zone/list")) << "every notification ran";
}

TEST_F(Websvc_Test, BoundsOnBodiesAndBatches) {
  // serve restarts the service with a 2048-byte body limit. The padded body exceeds 4096 bytes, so
  // it is refused with 413 before anything is dispatched.
  Agent_Config::Websvc small = config_.websvc;
  small.max_body_bytes = 2048;
  serve(small);
  std::string padded = std::string(R"({"jsonrpc":"2.0","id":1,"method":"cloudos.uca.list","params":{"uuid":"entry-1","view":"Zone","pad":")") +
                       std::string(4096, 'x') + "\"}}";
  httplib::Result res = post(padded);
  ASSERT_TRUE(res);
  EXPECT_EQ(413, res->status);
  EXPECT_EQ(0u, sim_requests("/")) << "an oversized body runs nothing";

  std::string batch = "[";
  // The loop runs from 0 through MAX_BATCH inclusive, so the batch holds one call more than
  // allowed. The size assertion keeps it under the body limit, which means the refusal comes from
  // the call count and not from the 413 path. That refusal is a single error object, not an array.
  for (unsigned i = 0; i <= Websvc_Dispatcher::MAX_BATCH; ++i) {
    batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"cloudos.instances"})";
  }
  batch += "]";
  ASSERT_LT(batch.size(), 2048u);
  res = post(batch);
  ASSERT_TRUE(res);
  json::Value reply = json::Value::parse(res->body);
  EXPECT_EQ(-32600, reply["error"]["code"]) << res->body;
  EXPECT_EQ("Invalid Request: a batch holds at most 32 calls", reply["error"]["message"]);
}

// A UCA server that takes one connection, reads the request, and answers
// nothing until released; then it closes the connection.
class Holding_Server {
 public:
  // The address is zeroed, so binding takes an ephemeral loopback port, which getsockname then
  // reads back. If any step fails, port_ stays 0, and the test asserts against that. The thread
  // accepts one connection and reads until the end of the header block or until the connection
  // closes. It then signals arrival and holds the connection, without replying, until released.
  Holding_Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int conn = ::accept(fd_, nullptr, nullptr);
      std::string head;
      char buf[512];
      while (conn >= 0 && head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::unique_lock<std::mutex> lock(mutex_);
      arrived_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      if (conn >= 0) ::close(conn);
    });
  }
  // The destructor releases first, so the thread can leave its wait. It shuts down the listening
  // socket before the join and closes the descriptor only after the thread has finished.
  ~Holding_Server() {
    release();
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // This blocks until the request head has been read, so the caller knows the service's ping is
  // parked at this server.
  void wait_arrived() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return arrived_; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool released_ = false;
};

// The slow ping runs on its own thread and stays blocked for as long as the holding server keeps
// the connection open. The listing and the ping to the simulator must both complete meanwhile.
// After release, the server closes without answering, and the ping reports false.
TEST_F(Websvc_Test, ASlowPlatformHoldsOnlyItsOwnRequest) {
  Holding_Server slow;
  ASSERT_GT(slow.port(), 0);
  // The flag is atomic because the caller thread writes it while this thread reads it.
  std::atomic<bool> slow_done{false};
  json::Value slow_reply;
  std::thread caller([&] {
    slow_reply = call("cloudos.uca.ping", uca_entry(slow.port()), 1);
    slow_done = true;
  });
  slow.wait_arrived();
  // While the slow ping waits for its platform, other requests are served.
  json::Value zones = call("cloudos.uca.list", {{"uuid", "entry-1"}, {"view", "Zone"}}, 2);
  json::Value ping = call("cloudos.uca.ping", uca_entry(), 3);
  EXPECT_FALSE(slow_done) << "the slow request still waits";
  EXPECT_EQ(2, zones["result"]["total"]) << json::dump(zones);
  EXPECT_EQ(true, ping["result"]);
  slow.release();
  caller.join();
  EXPECT_EQ(false, slow_reply["result"]) << "a platform that hangs up pings false: " << json::dump(slow_reply);
}

// Clients that send their request slowly hold no worker: with one worker,
// a call is served while several connections sit on half a header block,
// and those are answered 408 and closed once the configured time passes.
TEST_F(Websvc_Test, SlowClientsHoldNoWorker) {
  // The service gets one worker and a one-second timeout. Four connections each send only part of
  // their header. If reading headers occupied the worker, the call below would wait behind them.
  Agent_Config::Websvc options = config_.websvc;
  options.threads = 1;
  options.timeout_seconds = 1;
  serve(options);
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    const char part[] = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ";
    ASSERT_EQ(static_cast<ssize_t>(sizeof part - 1), ::send(fd, part, sizeof part - 1, 0));
    slow.push_back(fd);
  }
  json::Value zones = call("cloudos.uca.list", {{"uuid", "entry-1"}, {"view", "Zone"}});
  EXPECT_EQ(2, zones["result"]["total"]) << json::dump(zones);
  for (int fd : slow) {
    // The ten-second receive bound turns a server that never answers into a failed check instead
    // of a hung test.
    timeval wait{10, 0};  // a bound for the test, far past the server's
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    // A failed or timed-out recv leaves the answer empty. The check then fails, because the reply
    // must begin with the 408 status line.
    std::string answer(buf, n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(0u, answer.find("HTTP/1.1 408")) << answer;
    ::close(fd);
  }
}

// Bodies too: twelve authenticated requests whose bodies come slowly hold
// no worker. With one worker, a call is answered while all of them still
// wait for the rest of their body; a worker that read those bodies would
// have had to wait for the first of them to time out.
TEST_F(Websvc_Test, SlowBodiesHoldNoWorker) {
  // The 120-second timeout is far longer than the test runs. The call below can only be answered
  // if the worker is not waiting on these bodies. Each connection declares the full Content-Length
  // of ZONES but sends only its first 10 bytes.
  Agent_Config::Websvc options = config_.websvc;
  options.threads = 1;
  options.timeout_seconds = 120;
  serve(options);
  std::vector<std::unique_ptr<Raw_Connection>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.emplace_back(new Raw_Connection(port_));
    ASSERT_TRUE(slow.back()->ok());
    ASSERT_TRUE(slow.back()->send(std::string("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ") +
                                  TOKEN + "\r\nContent-Length: " + std::to_string(std::strlen(ZONES)) + "\r\n\r\n" +
                                  std::string(ZONES).substr(0, 10)));
  }
  json::Value zones = call("cloudos.uca.list", {{"uuid", "entry-1"}, {"view", "Zone"}});
  EXPECT_EQ(2, zones["result"]["total"]) << json::dump(zones);
  // Nothing has come back yet on any of the twelve connections.
  for (auto& c : slow) EXPECT_EQ("", c->available()) << "still waiting for its body";
  // The rest of a body arrives: that request is served in turn.
  ASSERT_TRUE(slow[0]->send(std::string(ZONES).substr(10)));
  std::string reply = slow[0]->receive(20000);
  EXPECT_EQ(200, raw_status(reply)) << reply;
  EXPECT_NE(std::string::npos, reply.find("\"total\":2")) << reply;
}

// Whatever a request holds, it adds no line of its own to the log: what is
// logged of it has its control bytes escaped.
TEST_F(Websvc_Test, RequestsCannotWriteLinesIntoTheLog) {
  // The path carries percent-encoded LF, CR and ESC. It has no token, so the request is refused
  // and the refusal is logged with the path. Each captured line that mentions it, less its final
  // character, must hold none of those raw bytes. The refusal line must show them as \x0a, \x0d
  // and \x1b escapes.
  Log_Capture log;
  httplib::Client client("127.0.0.1", port_);
  httplib::Result res = client.Post("/rpc%0a2026-01-01 forged line%0d%1b[31m", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(401, res->status);
  bool refused = false;
  for (const Log_Capture::Line& line : log.lines()) {
    if (line.text.find("forged") == std::string::npos) continue;
    std::string text = line.text.substr(0, line.text.size() - 1);
    EXPECT_EQ(std::string::npos, text.find_first_of("\n\r\x1b")) << text;
    if (text.find("Refused POST /rpc\\x0a2026-01-01 forged line\\x0d\\x1b[31m from 127.0.0.1") == 0) refused = true;
  }
  EXPECT_TRUE(refused) << log.dump();
}

TEST_F(Websvc_Test, ServesHttpsWithACertificate) {
  std::string cert, key;
  // One self-signed certificate serves both as the server's certificate and as the client's
  // trusted CA, so verification succeeds.
  ASSERT_TRUE(onestor_test::make_self_signed(dir_, cert, key));
  Agent_Config::Websvc tls = config_.websvc;
  tls.tls_cert_file = cert;
  tls.tls_key_file = key;
  serve(tls);
  EXPECT_TRUE(server_->tls());

  httplib::SSLClient secure("127.0.0.1", port_);
  secure.set_ca_cert_path(cert.c_str());
  secure.enable_server_certificate_verification(true);
  httplib::Headers headers{{"Authorization", std::string("Bearer ") + TOKEN}};
  httplib::Result res = secure.Post("/rpc", headers, ZONES, "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(200, res->status);
  EXPECT_EQ(2, json::Value::parse(res->body)["result"]["total"]);

  httplib::Client plain("127.0.0.1", port_);
  // The five-second read timeout bounds the wait, in case the TLS side holds a plain request
  // without answering.
  plain.set_read_timeout(5, 0);
  httplib::Result refused = plain.Post("/rpc", headers, ZONES, "application/json");
  EXPECT_FALSE(refused && refused->status == 200) << "plain HTTP is not served on the TLS port";
}

TEST_F(Websvc_Test, NoTokenNoService) {
  Agent_Config::Websvc none = config_.websvc;
  // With a default-constructed token, bind fails, so no server listens without one.
  none.token = secure_string();
  Websvc_Server server(*dispatcher_, none);
  EXPECT_FALSE(server.bind());
}

}  // namespace
