// The simulated management API of OneStor storage servers: login with the
// users of the state file, which sets a session cookie; the cluster version
// and the cluster configuration (ceph.conf and keyring text from the state
// file), both refused without a live session. Its state is the "onestor"
// section of the simulator's state document (format: docs/simulator.md).
#ifndef SIM_ONESTOR_ONESTOR_SIM_H
#define SIM_ONESTOR_ONESTOR_SIM_H

#include <string>

#include "sim/core/sim_platform.h"
#include "sim/core/sim_server.h"

namespace sim {

class OneStor_Sim : public Sim_Platform {
 public:
  // Name of the session cookie the login sets.
  static const char* const SESSION_COOKIE;  // "onestor_session"

  const char* name() const override { return "onestor"; }
  bool load(json::Value& section, std::string& error) override;
  void register_routes(Sim_Server& server) override;
};

}  // namespace sim

#endif
