/*
 * Checks the CloudOS instance handler as a plugin. The factory returns the handler and sets the
 * matching release function, and probing puts one proxy entry into the caller's map. Every state
 * query answers "enabled", and logon succeeds even with null arguments.
 */
#include <gtest/gtest.h>

#include "cloudos/instance_handler/cloudos_instance_handler.h"
#include "cloudos/job/exports.h"

namespace {

TEST(CloudOS_Instance_Handler, AnnouncesOneEnabledProxyInstance) {
  Gobble_Function gobble = nullptr;
  Instance_Handler* handler = _make_CloudOS_Instance_Handler(&gobble);
  ASSERT_NE(nullptr, handler);
  ASSERT_EQ(&_gobble_CloudOS_Instance_Handler, gobble);
  EXPECT_EQ("cloudos", handler->type());

  Instance_Map instances;
  instances["CloudOS_Proxy"] = std::make_shared<Instance>();  // a stale entry is replaced
  instances["other"] = std::make_shared<Instance>();
  // Probing twice still leaves two entries: the proxy is replaced rather than added again, and
  // "other" is kept.
  ASSERT_EQ(0, handler->probe_instances(instances));
  ASSERT_EQ(0, handler->probe_instances(instances));
  EXPECT_EQ(2u, instances.size());
  const Instance& proxy = *instances.at("CloudOS_Proxy");
  EXPECT_EQ("cloudos", proxy.type);
  EXPECT_EQ("CloudOS_Proxy", proxy.name);
  EXPECT_EQ(json::Object({{"is_proxy", true}}), proxy.options);

  std::string state;
  for (const char* name : {"CloudOS_Proxy", "anything", ""}) {
    state.clear();
    EXPECT_EQ(0, handler->get_state(name, state));
    EXPECT_EQ("enabled", state) << name;
  }
  std::map<std::string, std::string> states;
  EXPECT_EQ(0, handler->get_states(states));
  EXPECT_EQ((std::map<std::string, std::string>{{"CloudOS_Proxy", "enabled"}}), states);
  EXPECT_EQ(0, handler->logon("CloudOS_Proxy", "u", "p", nullptr));
  EXPECT_EQ(0, handler->logon(nullptr, nullptr, nullptr, nullptr));
  // The handler is freed through the release function the factory handed out; that function also
  // accepts null.
  gobble(handler);
  _gobble_CloudOS_Instance_Handler(nullptr);
}

}  // namespace
