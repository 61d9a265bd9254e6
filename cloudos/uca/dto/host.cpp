/*
 * Loads a Host from a host-describe reply, reading each field by pointer under "Detail" and
 * gathering the optional "Tags" list.
 */
#include "cloudos/uca/dto/host.h"

#include <exception>

#include <ace/Log_Msg.h>

#include "cloudos/uca/dto/json_read.h"

namespace cloudos {

bool Host::operator<<(const json::Value& reply) {
  try {
    json::Value detail;
    json::extract(json::as_object(reply), "Detail", detail);
    // Pointers start at "Detail", so "/Host/HostId" reads Detail.Host.HostId.
    json::extract_ptr(detail, "/Host/ClusterName", cluster_name);
    json::extract_ptr(detail, "/Host/HostDesc", host_desc);
    json::extract_ptr(detail, "/Host/HostId", host_id);
    json::extract_ptr(detail, "/Host/HostName", host_name);
    json::extract_ptr(detail, "/Host/HostType", host_type);
    json::extract_ptr(detail, "/Host/Tag", tag);
    json::extract_ptr(detail, "/Host/ZoneId", zone_id);
    json::extract_ptr(detail, "/Host/ZoneName", zone_name);
    json::Array tag_list;
    // Non-string elements are dropped and the rest are appended, so loading twice into one Host
    // accumulates tags.
    json::extract_ptr(detail, "/Host/Tags", tag_list, false);
    dto::append_strings(tag_list, tags);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to parse Host form JSON: %s\n", e.what()));
    return false;
  }
  return true;
}

}  // namespace cloudos
