#include "framework/alert/job_alert.h"

#include <ace/Log_Msg.h>

#include "framework/alert/error_id.h"

bool write_job_alert(Job& job, std::uint64_t level, std::uint64_t code, std::uint64_t flags,
                     const json::Array& params, int count) {
  std::uint64_t id = 0;
  if (!Error_ID::compose(level, code, flags, id)) {
    ACE_ERROR((LM_ERROR, "Invalid alert identifier: level %Q, code %Q, flags %Q.\n",
               static_cast<ACE_UINT64>(level), static_cast<ACE_UINT64>(code),
               static_cast<ACE_UINT64>(flags)));
    return false;
  }
  for (const json::Value& p : params) {
    if (!p.is_string()) {
      ACE_ERROR((LM_ERROR, "Invalid alert parameter: %s is not a string.\n", JSON_Dump(p).c_str()));
      return false;
    }
  }
  job.record_alert(json::Object{{"id", id},
                                {"level", level},
                                {"code", code},
                                {"flags", flags},
                                {"params", params},
                                {"count", count < 1 ? 1 : count},
                                {"time", static_cast<std::int64_t>(std::time(nullptr))}});
  return true;
}
