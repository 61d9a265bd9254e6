/*
 * Turns JSON from a UCA domain description into the nested peripheral records declared alongside
 * it. Every loader reads fields by JSON pointer relative to the value it is given, wraps all reads
 * in one try block, and turns any std::exception into a log line plus false. The list loaders walk
 * the value as an array, fill a fresh record per element and push it only after all of its fields
 * were read. A failure therefore leaves the earlier elements in the vector and drops the failing
 * one.
 */
#include "cloudos/uca/dto/vm_peripherals.h"

#include <exception>

#include <ace/Log_Msg.h>

#include "cloudos/uca/dto/json_read.h"

namespace cloudos {

using json::extract_ptr;

// Appends to `disks` rather than replacing it, so loading twice into the same vector doubles the
// entries. disk_size is never touched and keeps its default of 0.
bool operator<<(std::vector<VM_Disk>& disks, const json::Value& value) {
  try {
    // Anything dto::as_array or extract_ptr throws as a std::exception ends the whole loop at that
    // element, and the loader returns false.
    for (const json::Value& e : dto::as_array(value)) {
      VM_Disk d;
      extract_ptr(e, "/DiskId", d.disk_id);
      extract_ptr(e, "/DiskTarget", d.disk_target);
      extract_ptr(e, "/DiskPath", d.disk_path);
      extract_ptr(e, "/DiskType", d.disk_type);
      extract_ptr(e, "/DiskState", d.disk_state);
      extract_ptr(e, "/InstanceId", d.instance_id);
      extract_ptr(e, "/DiskName", d.disk_name);
      extract_ptr(e, "/DiskMedia", d.disk_media);
      extract_ptr(e, "/DiskDriver", d.disk_driver);
      extract_ptr(e, "/DiskCode", d.disk_code);
      // The record is moved in only after every field read succeeded, so an element whose read
      // throws is never half-added.
      disks.push_back(std::move(d));
    }
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load Disks from JSON: %s\n", e.what()));
    return false;
  }
  return true;
}

bool operator<<(std::vector<Usb>& usbs, const json::Value& value) {
  try {
    for (const json::Value& e : dto::as_array(value)) {
      Usb u;
      // Bus, Device and Product are read into 64-bit integer members, and the remaining members
      // into strings.
      extract_ptr(e, "/Bus", u.bus);
      extract_ptr(e, "/Device", u.device);
      extract_ptr(e, "/Product", u.product);
      extract_ptr(e, "/UsbId", u.usb_id);
      extract_ptr(e, "/Vendor", u.vendor);
      extract_ptr(e, "/Description", u.description);
      extract_ptr(e, "/DomainId", u.domain_id);
      extract_ptr(e, "/HostId", u.host_id);
      usbs.push_back(std::move(u));
    }
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load Usbs from JSON: %s\n", e.what()));
    return false;
  }
  return true;
}

bool operator<<(std::vector<Interface>& interfaces, const json::Value& value) {
  try {
    for (const json::Value& e : dto::as_array(value)) {
      Interface i;
      // MultiQueues and DnsList are the only members here read with the extra false argument;
      // every other member uses the plain form.
      extract_ptr(e, "/MultiQueues", i.multi_queues, false);
      extract_ptr(e, "/InterfaceId", i.interface_id);
      extract_ptr(e, "/Name", i.name);
      extract_ptr(e, "/VnetName", i.vnet_name);
      extract_ptr(e, "/Type", i.type);
      extract_ptr(e, "/SubnetId", i.subnet_id);
      extract_ptr(e, "/PortId", i.port_id);
      extract_ptr(e, "/InstanceId", i.instance_id);
      extract_ptr(e, "/InterVfId", i.inter_vf_id);
      extract_ptr(e, "/DriverType", i.driver_type);
      // These four go into boost::optional members through dto::extract_ptr_opt, so the record can
      // hold no value at all for them, unlike the plain string members.
      dto::extract_ptr_opt(e, "/Ipv4Address", i.ipv4_address);
      dto::extract_ptr_opt(e, "/Ipv6Address", i.ipv6_address);
      dto::extract_ptr_opt(e, "/FloatingIp", i.floating_ip);
      dto::extract_ptr_opt(e, "/ManageVlan", i.manage_vlan);
      // The DNS list is pulled into a temporary array first; dto::append_strings then adds its
      // entries to i.dns_list, which starts empty for each element.
      json::Array dns;
      extract_ptr(e, "/DnsList", dns, false);
      dto::append_strings(dns, i.dns_list);
      interfaces.push_back(std::move(i));
    }
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load Interfaces from JSON: %s\n", e.what()));
    return false;
  }
  return true;
}

bool operator<<(std::vector<Gpu>& gpus, const json::Value& value) {
  try {
    for (const json::Value& e : dto::as_array(value)) {
      Gpu g;
      extract_ptr(e, "/GpuBus", g.gpu_bus);
      extract_ptr(e, "/GpuDriver", g.gpu_driver);
      extract_ptr(e, "/GpuId", g.gpu_id);
      extract_ptr(e, "/GpuProducters", g.gpu_producers);
      extract_ptr(e, "/GpuState", g.gpu_state);
      extract_ptr(e, "/InstanceId", g.instance_id);
      gpus.push_back(std::move(g));
    }
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load Gpus from JSON: %s\n", e.what()));
    return false;
  }
  return true;
}

// Follows the same pattern as the other list loaders; usb_specification is a double, so
// UsbSpecification is read as a floating-point value.
bool operator<<(std::vector<Usb_Controller>& controllers, json::Value& value) {
  try {
    for (const json::Value& e : dto::as_array(value)) {
      Usb_Controller c;
      extract_ptr(e, "/UsbSpecification", c.usb_specification);
      extract_ptr(e, "/Model", c.model);
      controllers.push_back(std::move(c));
    }
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load Usb_Controllers from JSON: %s\n", e.what()));
    return false;
  }
  return true;
}

// Fills the single host object in place without clearing it first, and host_net_flow_model is
// never set here. A throw part-way leaves the members read before it already assigned.
bool operator<<(VM_Host& host, const json::Value& value) {
  try {
    extract_ptr(value, "/HostName", host.host_name);
    extract_ptr(value, "/HostType", host.host_type);
    extract_ptr(value, "/HostNetworkType", host.host_network_type);
    extract_ptr(value, "/HostId", host.host_id);
    json::Array macs;
    // InterfaceMacs goes through a temporary array and is appended to interface_macs, so MACs
    // already in `host` are kept.
    extract_ptr(value, "/InterfaceMacs", macs, false);
    dto::append_strings(macs, host.interface_macs);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load VM_Host from JSON: %s\n", e.what()));
    return false;
  }
  return true;
}

// id is a 64-bit integer while the other required members are strings; PhyInter and State go into
// optionals through extract_ptr_opt.
bool operator<<(Host_IP& host_ip, const json::Value& value) {
  try {
    extract_ptr(value, "/Id", host_ip.id);
    extract_ptr(value, "/HostIpId", host_ip.host_ip_id);
    extract_ptr(value, "/NetworkType", host_ip.network_type);
    extract_ptr(value, "/Ip", host_ip.ip);
    extract_ptr(value, "/Gateway", host_ip.gateway);
    extract_ptr(value, "/Netmask", host_ip.net_mask);
    extract_ptr(value, "/HostId", host_ip.host_id);
    dto::extract_ptr_opt(value, "/PhyInter", host_ip.phy_inter);
    dto::extract_ptr_opt(value, "/State", host_ip.state);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load Host_IP from JSON: %s\n", e.what()));
    return false;
  }
  return true;
}

// The password is extracted straight into the secure_string member, with no intermediate
// std::string in this function.
bool operator<<(OS& os, const json::Value& value) {
  try {
    extract_ptr(value, "/OsType", os.os_type);
    extract_ptr(value, "/ImageId", os.image_id);
    extract_ptr(value, "/Keypair", os.keypair);
    extract_ptr(value, "/Username", os.username);
    extract_ptr(value, "/Password", os.password);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load OS from JSON: %s\n", e.what()));
    return false;
  }
  return true;
}

}  // namespace cloudos
