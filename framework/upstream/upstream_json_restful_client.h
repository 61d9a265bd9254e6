// Clients of the backup daemon. Every request they send carries the
// access-key header (X-Access-Key) and follows the agent configuration's
// TLS settings.
#ifndef FRAMEWORK_UPSTREAM_UPSTREAM_JSON_RESTFUL_CLIENT_H
#define FRAMEWORK_UPSTREAM_UPSTREAM_JSON_RESTFUL_CLIENT_H

#include <chrono>
#include <memory>
#include <string>

#include "framework/http/json_restful_client.h"

class Upstream_JSON_RESTful_Client {
 public:
  // The calling thread's client of the backup daemon named by the agent
  // configuration (`backupd` endpoint, `access_key`). Each thread has its
  // own client (a client serves one thread at a time); it is rebuilt when
  // another configuration is installed.
  static JSON_RESTful_Client& instance();
  // Drops the calling thread's client and its connection; the next
  // instance() builds a new one.
  static void release();

  // Binds `client` to host:port (TLS when `ssl`) with `access_key` in the
  // access-key header and the configured TLS settings. False (logged) when
  // the endpoint or key is not usable.
  static bool setup(JSON_RESTful_Client& client, const std::string& host, int port, bool ssl,
                    const std::string& access_key);

  // One call to the daemon, tried again for up to `retry_seconds` while no
  // reply arrives or the daemon answers 5xx (a 4xx answer is final). The
  // one retry loop of every daemon call.
  static bool call(JSON_RESTful_Client& client, const HTTP_Request& request,
                   const json::Value* body, CGI_Response& response, json::Value& reply,
                   int retry_seconds);
  // The same, tried again until `retry_until`, and over by `deadline`
  // whatever the daemon does: no attempt starts after it, and each
  // attempt's timeouts are cut to the time left. False (status 0) when the
  // deadline has passed before any attempt.
  static bool call_until(JSON_RESTful_Client& client, const HTTP_Request& request,
                         const json::Value* body, CGI_Response& response, json::Value& reply,
                         std::chrono::steady_clock::time_point retry_until,
                         std::chrono::steady_clock::time_point deadline);
};

#endif
