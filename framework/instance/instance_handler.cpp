/*
 * Collects each probed instance's state. The first nonzero code is returned at once, which can
 * leave `states` partly filled.
 */
#include "framework/instance/instance_handler.h"

int Instance_Handler::get_states(std::map<std::string, std::string>& states) {
  Instance_Map instances;
  int rc = probe_instances(instances);
  if (rc != 0) return rc;
  for (const auto& kv : instances) {
    std::string state;
    rc = get_state(kv.first.c_str(), state);
    if (rc != 0) return rc;
    states[kv.first] = state;
  }
  return 0;
}
