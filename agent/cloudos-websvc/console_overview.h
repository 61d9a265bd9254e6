// The console's overview: what is protected and what is not. For each VM
// the page names (the platform's VMs, as its tree lists them): its sets and
// stored bytes from the catalog, its last successful backup, its last
// failed one from the job history, and a state that sums them up; then the
// jobs that failed in the last 24 hours.
#ifndef AGENT_CLOUDOS_WEBSVC_CONSOLE_OVERVIEW_H
#define AGENT_CLOUDOS_WEBSVC_CONSOLE_OVERVIEW_H

#include <cstdint>
#include <string>

#include "agent/cloudos-websvc/console_jobs.h"
#include "framework/json/json.h"

namespace console_overview {

const unsigned MAX_VMS = 2000;
const std::int64_t FAILED_WINDOW_SECONDS = 86400;

// `params`: {"vms": [{"host_id", "vm_id", "vm_name"?}, ...]}, at most
// MAX_VMS. The result: {"vms": [{"vm_id", "vm_name", "host_id", "state"
// ("protected", "failed": its last backup failed, "never": no set), "sets",
// "stored_bytes", "read_bytes", "ratio", "last_success", "last_type",
// "last_failure": null or {"time", "job_id", "error"}}], "failed_jobs":
// [{"job_id", "name", "type", "started", "ended", "causes"}], "counts":
// {"protected", "failed", "never"}, "stored_bytes", "now"}. Throws
// Console_Error for params it refuses or a catalog it cannot read.
json::Value build(const Console_Jobs& jobs, const std::string& resource, const json::Value& params);

}  // namespace console_overview

#endif
