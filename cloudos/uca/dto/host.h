// A hypervisor host as the UCA host-describe call reports it.
#ifndef CLOUDOS_UCA_DTO_HOST_H
#define CLOUDOS_UCA_DTO_HOST_H

#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "framework/json/json.h"

namespace cloudos {

using Tags = std::vector<std::string>;

struct Host {
  std::string cluster_name;
  std::string host_desc;
  std::string host_id;
  std::string host_name;
  std::string host_type;
  std::string tag;
  std::string zone_id;
  std::string zone_name;
  boost::optional<std::string> stor_tag;  // not loaded
  Tags tags;
  json::Object raw;  // not loaded

  // Loads from the whole reply; its member "Detail" is the base of the
  // "/Host/..." pointers. False (logged) on a missing required member.
  bool operator<<(const json::Value& reply);
};

}  // namespace cloudos

#endif
