// Records nested in a UCA domain (VM) description: its disks, its host and
// host address, and further devices (USB, interfaces, GPUs, USB
// controllers, OS) that have loaders of the same kind. Each loader takes the
// element or object as the base of its pointers, logs its own failure and
// returns false; list loaders append one record per array element, in order,
// and stop at the first element that fails.
#ifndef CLOUDOS_UCA_DTO_VM_PERIPHERALS_H
#define CLOUDOS_UCA_DTO_VM_PERIPHERALS_H

#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "framework/json/json.h"
#include "framework/util/secure_string.h"

namespace cloudos {

using DNSs = std::vector<std::string>;
using Group_Ids = std::vector<std::string>;
using Interface_Macs = std::vector<std::string>;

struct VM_Disk {
  std::int64_t disk_size = 0;  // not loaded
  std::string disk_code;
  std::string disk_id;
  std::string disk_media;
  std::string disk_name;
  std::string disk_path;
  std::string disk_state;
  std::string disk_target;
  std::string disk_type;
  std::string disk_driver;
  std::string instance_id;
};
using VM_Disks = std::vector<VM_Disk>;

struct VM_Host {
  std::string host_id;
  std::string host_type;
  std::string host_name;
  std::string host_network_type;
  std::string host_net_flow_model;  // not loaded
  Interface_Macs interface_macs;
};

struct Host_IP {
  std::int64_t id = 0;
  std::string host_ip_id;
  std::string network_type;
  std::string ip;
  std::string gateway;
  std::string net_mask;
  std::string host_id;
  boost::optional<std::string> phy_inter;
  boost::optional<std::string> state;
};

struct Usb {
  std::int64_t bus = 0;
  std::int64_t device = 0;
  std::int64_t product = 0;
  std::string usb_id;
  std::string vendor;
  std::string description;
  std::string domain_id;
  std::string host_id;
};

struct Interface {
  std::int64_t multi_queues = 0;
  std::string interface_id;
  std::string name;
  std::string vnet_name;
  std::string type;
  std::string subnet_id;
  std::string port_id;
  std::string instance_id;
  std::string inter_vf_id;
  std::string driver_type;
  std::string flow_table_state;  // not loaded
  boost::optional<std::string> ipv4_address;
  boost::optional<std::string> ipv6_address;
  boost::optional<std::string> floating_ip;
  boost::optional<std::string> manage_vlan;
  DNSs dns_list;
};

struct Gpu {
  std::string gpu_bus;
  std::string gpu_driver;
  std::string gpu_id;
  std::string gpu_producers;
  std::string gpu_state;
  std::string gpu_type;  // not loaded
  std::string instance_id;
};

struct Usb_Controller {
  double usb_specification = 0;
  std::string model;
};

struct OS {
  std::string os_type;
  std::string image_id;
  std::string keypair;
  std::string username;
  secure_string password;
};

bool operator<<(std::vector<VM_Disk>& disks, const json::Value& value);
bool operator<<(std::vector<Usb>& usbs, const json::Value& value);
bool operator<<(std::vector<Interface>& interfaces, const json::Value& value);
bool operator<<(std::vector<Gpu>& gpus, const json::Value& value);
bool operator<<(std::vector<Usb_Controller>& controllers, json::Value& value);
bool operator<<(VM_Host& host, const json::Value& value);
bool operator<<(Host_IP& host_ip, const json::Value& value);
bool operator<<(OS& os, const json::Value& value);

}  // namespace cloudos

#endif
