/*
 * Gives each thread its own backupd client built from the current agent configuration, and sends
 * requests with retries. instance() compares the thread's cached configuration pointer with
 * Agent_Config::current(), and rebuilds and sets up the client when they differ, so a reload
 * reaches each thread on its next call. release() drops the thread's client and configuration, so
 * the next instance() rebuilds both. call() sends one request and sends it again while the failure
 * looks transient.
 */
#include "framework/catalog/upstream_json_restful_client.h"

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
// Being thread_local, a client is never shared between threads, so it needs no lock.
thread_local Per_Thread local;

}  // namespace

void Upstream_JSON_RESTful_Client::release() {
  local.client = JSON_RESTful_Client(true);
  local.config.reset();
}

JSON_RESTful_Client& Upstream_JSON_RESTful_Client::instance() {
  auto config = Agent_Config::current();
  // Pointers are compared, not contents, so any new configuration object forces a rebuild, even
  // one with the same endpoint.
  if (local.config != config) {
    local.client = JSON_RESTful_Client(true);
    local.config = config;
    // The setup result is not checked here, and the configuration is recorded either way.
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
  // An empty key is refused before any header is set.
  if (access_key.empty() ||
      !client.set_header(http_header_name(HTTP_HEAD_X_ACCESS_KEY), access_key)) {
    ACE_ERROR((LM_ERROR, "Failed to set up the backupd client: no usable access key.\n"));
    return false;
  }
  apply_agent_tls(client);
  return true;
}

bool Upstream_JSON_RESTful_Client::call(JSON_RESTful_Client& client, const HTTP_Request& request,
                                        const json::Value* body, CGI_Response& response,
                                        json::Value& reply, int retry_seconds) {
  // A retry_seconds of zero or less puts the deadline at now, so the first failure is final.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(retry_seconds > 0 ? retry_seconds : 0);
  for (;;) {
    if (client.send(request, body, &response, &reply)) return true;
    // Status 0 or any 5xx counts as transient, while a 4xx ends the call at once; attempts come
    // one second apart, so retry_seconds 3 allows about four attempts.
    bool transient = response.status() == 0 || response.status() >= 500;
    if (!transient || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}
