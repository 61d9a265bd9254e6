/*
 * Gives each thread its own JSON client for the backup daemon, rebuilt whenever the agent's
 * configuration object changes, and sends requests with retries. instance compares the thread's
 * stored config pointer with Agent_Config::current(). On a change, it replaces the client and
 * configures the endpoint, access-key header and TLS through setup. call and call_until both run
 * call_i, which retries connection failures and 5xx replies with pauses of at most a second, and
 * call_until also caps each attempt's timeouts at a hard deadline. release drops the thread's
 * client and config, so the next instance call builds a fresh one.
 */
#include "framework/upstream/upstream_json_restful_client.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <ace/Log_Msg.h>

#include "framework/agent/access_key_header.h"
#include "framework/agent/agent_config.h"
#include "framework/agent/agent_tls.h"

namespace {

struct Per_Thread {
  std::shared_ptr<const Agent_Config> config;
  JSON_RESTful_Client client;
};
// thread_local gives each thread its own copy, so threads never share a client.
thread_local Per_Thread local;

}  // namespace

void Upstream_JSON_RESTful_Client::release() {
  local.client = JSON_RESTful_Client(true);
  // An empty config pointer makes the next instance() see a change and set the client up again.
  local.config.reset();
}

JSON_RESTful_Client& Upstream_JSON_RESTful_Client::instance() {
  auto config = Agent_Config::current();
  // The comparison is by pointer, so the client is rebuilt whenever current() returns a different
  // object, whatever that object holds.
  if (local.config != config) {
    local.client = JSON_RESTful_Client(true);
    local.config = config;
    setup(local.client, config->backupd.host, config->backupd.port, config->backupd.ssl,
          config->access_key.str());
  }
  return local.client;
}

bool Upstream_JSON_RESTful_Client::setup(JSON_RESTful_Client& client, const std::string& host,
                                         int port, bool ssl, const std::string& access_key) {
  if (!client.reset(host, port, ssl)) {
    ACE_ERROR((LM_ERROR, "Failed to set up the backupd client: invalid endpoint '%s:%d'.\n",
               host.c_str(), port));
    return false;
  }
  // An empty key fails setup just as a rejected header does.
  if (access_key.empty() ||
      !client.set_header(http_header_name(HTTP_HEAD_X_ACCESS_KEY), access_key)) {
    ACE_ERROR((LM_ERROR, "Failed to set up the backupd client: no usable access key.\n"));
    return false;
  }
  apply_agent_tls(client);
  return true;
}

namespace {

// Sets the client's timeouts for one attempt and puts them back after.
class Attempt_Timeouts {
 public:
  Attempt_Timeouts(JSON_RESTful_Client& client, long left_ms)
      : client_(client), connect_(client.connect_timeout_ms()), request_(client.request_timeout_ms()) {
    // Each timeout is lowered to the time left but never raised. With 3000 ms connect, 30000 ms
    // request and 5000 ms left, the attempt gets 3000 and 5000. A left_ms of 0 leaves them
    // unchanged.
    if (left_ms > 0) client.set_timeouts(std::min(connect_, left_ms), std::min(request_, left_ms));
  }
  // Restoring in the destructor puts the timeouts back even if send exits by an exception.
  ~Attempt_Timeouts() { client_.set_timeouts(connect_, request_); }

 private:
  JSON_RESTful_Client& client_;
  long connect_, request_;
};

// Tries while the daemon cannot be reached or answers 5xx, until
// `retry_until`; with a `hard` deadline nothing runs past it.
bool call_i(JSON_RESTful_Client& client, const HTTP_Request& request, const json::Value* body,
            CGI_Response& response, json::Value& reply,
            std::chrono::steady_clock::time_point retry_until,
            std::chrono::steady_clock::time_point deadline, bool hard) {
  using Clock = std::chrono::steady_clock;
  // With a hard deadline, retries also stop at the deadline.
  if (hard) retry_until = std::min(retry_until, deadline);
  for (bool first = true;; first = false) {
    long left_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (hard && left_ms <= 0) {
      // If the deadline passed before any attempt, the response is cleared so it carries no stale
      // status.
      if (first) response.clear();
      return false;
    }
    {
      // The scope ends the timeout override before the retry decision and the sleep.
      Attempt_Timeouts timeouts(client, hard ? left_ms : 0);
      if (client.send(request, body, &response, &reply)) return true;
    }
    // Status 0, meaning no HTTP reply arrived, and 5xx are retried. Any other failure returns at
    // once.
    bool transient = response.status() == 0 || response.status() >= 500;
    if (!transient || Clock::now() >= retry_until) return false;
    // The pause is at most one second, and shorter when retry_until is nearer: 400 ms left gives a
    // 400 ms sleep.
    auto pause = std::min<Clock::duration>(std::chrono::seconds(1), retry_until - Clock::now());
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

bool Upstream_JSON_RESTful_Client::call(JSON_RESTful_Client& client, const HTTP_Request& request,
                                        const json::Value* body, CGI_Response& response,
                                        json::Value& reply, int retry_seconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::seconds(retry_seconds > 0 ? retry_seconds : 0);
  // Not hard, so the deadline only ends retries, and each attempt keeps the client's own timeouts.
  return call_i(client, request, body, response, reply, deadline, deadline, false);
}

bool Upstream_JSON_RESTful_Client::call_until(JSON_RESTful_Client& client,
                                              const HTTP_Request& request, const json::Value* body,
                                              CGI_Response& response, json::Value& reply,
                                              std::chrono::steady_clock::time_point retry_until,
                                              std::chrono::steady_clock::time_point deadline) {
  return call_i(client, request, body, response, reply, retry_until, deadline, true);
}
