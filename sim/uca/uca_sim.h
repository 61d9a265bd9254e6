// The simulated UCA management API of a CloudOS platform: zones, clusters,
// hosts, VMs (domains) with their disks, storage servers, snapshots,
// asynchronous operations with their delivery records, and password
// decryption. Its state is the "uca" section of the simulator's state
// document (format: docs/simulator.md).
#ifndef SIM_UCA_UCA_SIM_H
#define SIM_UCA_UCA_SIM_H

#include <string>

#include "sim/core/sim_platform.h"
#include "sim/core/sim_server.h"

namespace sim {

class UCA_Sim : public Sim_Platform {
 public:
  const char* name() const override { return "uca"; }
  bool load(json::Value& section, std::string& error) override;
  void register_routes(Sim_Server& server) override;
};

namespace uca {

// Wire shapes built from a completed ("loaded") state section; `port` is
// the simulator's own port, for storage servers whose "ManagePort" is
// "self".
json::Value host_record(const json::Value& host);
json::Value vm_list_record(const json::Value& vm);
json::Value vm_describe_detail(const json::Value& section, const json::Value& vm);
json::Value disk_describe_detail(const json::Value& disk);
json::Value snapshot_record(const json::Value& snap);
json::Value stor_list_record(const json::Value& server, int port);
json::Value stor_describe_detail(const json::Value& server, int port);

// Lookups in a loaded section; null when absent.
json::Value* find(json::Value& section, const char* list, const char* key, const std::string& id);
const json::Value* find(const json::Value& section, const char* list, const char* key,
                        const std::string& id);
json::Value* find_disk(json::Value& section, const std::string& disk_id, json::Value** vm = nullptr);

// Current time as the platform writes it: "YYYY-MM-DD HH:MM:SS" (UTC).
std::string now_text();

}  // namespace uca

}  // namespace sim

#endif
