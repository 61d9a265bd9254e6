/*
 * Builds the simulator's platform list, UCA first and then OneStor; the server loads and routes
 * them in this order.
 */
#include "sim/core/sim_platform.h"
#include "sim/onestor/onestor_sim.h"
#include "sim/uca/uca_sim.h"

namespace sim {

std::vector<std::unique_ptr<Sim_Platform>> make_platforms() {
  std::vector<std::unique_ptr<Sim_Platform>> out;
  out.emplace_back(new UCA_Sim);
  out.emplace_back(new OneStor_Sim);
  return out;
}

}  // namespace sim
