// One simulated remote platform (UCA, OneStor, ...): its section of the
// state file and its routes. The server owns the platforms and calls the
// routes with the state locked, one call at a time.
#ifndef SIM_CORE_SIM_PLATFORM_H
#define SIM_CORE_SIM_PLATFORM_H

#include <memory>
#include <string>
#include <vector>

#include "framework/json/json.h"

namespace sim {

class Sim_Server;

class Sim_Platform {
 public:
  virtual ~Sim_Platform() = default;

  // Name of the platform's section in the state document ("uca").
  virtual const char* name() const = 0;

  // Checks the platform's section and completes it with defaults (an absent
  // section is an empty object). False with a reason when it is invalid.
  virtual bool load(json::Value& section, std::string& error) = 0;

  // Registers the platform's routes with the server.
  virtual void register_routes(Sim_Server& server) = 0;
};

// Every platform the simulator knows, in registration order.
std::vector<std::unique_ptr<Sim_Platform>> make_platforms();

}  // namespace sim

#endif
