// An in-process simulator on an ephemeral loopback port and a JSON client
// bound to it.
#ifndef TESTS_SIM_SIM_FIXTURE_H
#define TESTS_SIM_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/http/json_restful_client.h"
#include "sim/core/sim_server.h"

class Sim_Fixture : public ::testing::Test {
 protected:
  // Starts the simulator on `state`; fails the test when it does not start.
  void start(json::Value state) {
    client_ = JSON_RESTful_Client(true);  // closes its connections before the old server stops
    sim_.reset(new sim::Sim_Server(std::move(state)));
    port_ = sim_->start();
    ASSERT_GT(port_, 0) << sim_->error();
    ASSERT_TRUE(client_.reset("127.0.0.1", port_, false));
  }

  // One call; the reply (null when not JSON) and its HTTP status.
  json::Value call(const std::string& method, const std::string& target, int* status = nullptr,
                   const json::Value* body = nullptr, const std::string& user = "",
                   const std::string& request_id = "") {
    HTTP_Request req(method, target, false);
    if (!user.empty()) req.headers().put("X-User-Id", user);
    if (!request_id.empty()) req.headers().put("X-Request-Id", request_id);
    CGI_Response response;
    json::Value reply;
    client_.send(req, body, &response, &reply);
    if (status != nullptr) *status = response.status();
    return reply;
  }
  json::Value get(const std::string& target, int* status = nullptr, const std::string& user = "",
                  const std::string& request_id = "") {
    return call("GET", target, status, nullptr, user, request_id);
  }

  std::unique_ptr<sim::Sim_Server> sim_;
  JSON_RESTful_Client client_{true};
  int port_ = -1;
};

// The success texts of the platform.
#define MSG_OK "\xe6\x93\x8d\xe4\xbd\x9c\xe6\x88\x90\xe5\x8a\x9f"
#define MSG_ACCEPTED "\xe8\xaf\xb7\xe6\xb1\x82\xe5\xb7\xb2\xe6\x8e\xa5\xe6\x94\xb6"
#define MSG_ACCEPTED_2 "\xe8\xaf\xb7\xe6\xb1\x82\xe5\xb7\xb2\xe7\xbb\x8f\xe6\x8e\xa5\xe6\x94\xb6"

#endif
