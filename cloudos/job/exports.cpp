// The eleven exports of the plug-in and their destroyers. Nothing else in
// this file: the plug-in's version script keeps only these names visible.
#include "cloudos/job/exports.h"

#include <cerrno>
#include <new>

#include <ace/Log_Msg.h>

#include "cloudos/instance_handler/cloudos_instance_handler.h"
#include "cloudos/job/job_creator.h"
#include "cloudos/servant/execute_handler.h"
#include "cloudos/websvcs_agent/onestor_login_handler.h"
#include "cloudos/websvcs_agent/uca_host_list_handler.h"
#include "cloudos/websvcs_agent/uca_ping_handler.h"
#include "cloudos/websvcs_agent/uca_stor_desc_handler.h"
#include "cloudos/websvcs_agent/uca_vm_desc_handler.h"

namespace {

// Stores `destroy` through `gobble` and makes a T from `args`; null with
// errno ENOMEM when memory runs out.
template <class T, class... A>
T* make(Gobble_Function* gobble, Gobble_Function destroy, A&&... args) {
  // The destroyer is handed out before construction, so the caller holds it even when the result
  // is null.
  if (gobble != nullptr) *gobble = destroy;
  T* object = nullptr;
  // nothrow new turns a failed allocation into null, but a bad_alloc thrown from inside T's
  // constructor would still escape it; this catch maps that case to null too.
  try {
    object = new (std::nothrow) T(std::forward<A>(args)...);
  } catch (const std::bad_alloc&) {
    object = nullptr;
  }
  // errno is set only on failure; a successful call leaves it as it was.
  if (object == nullptr) errno = ENOMEM;
  return object;
}

}  // namespace

extern "C" {

Job_Creator* _make_CloudOS_Job_Creator(Gobble_Function* gobble) {
  // Each factory passes its own gobble, so the destroyer a caller receives is the one paired with
  // the factory it called.
  return make<cloudos::CloudOS_Job_Creator>(gobble, _gobble_CloudOS_Job_Creator);
}
// Deletes through Job_Creator*, the type the factory returned, not through the concrete creator
// type.
void _gobble_CloudOS_Job_Creator(void* object) { delete static_cast<Job_Creator*>(object); }

Object_Creator_T<YAJL_Handler>* _make_CloudOS_Backup_Source_Parser_Creator(Gobble_Function* gobble) {
  // The backup and restore source-parser exports build the same Source_Parser_Creator type; only
  // the exported names and their gobbles differ.
  return make<cloudos::Source_Parser_Creator>(gobble, _gobble_CloudOS_Backup_Source_Parser_Creator);
}
void _gobble_CloudOS_Backup_Source_Parser_Creator(void* object) {
  // The cast must match the pointer type the paired factory returns, so changing one factory's
  // return type means changing the cast in its gobble as well.
  delete static_cast<Object_Creator_T<YAJL_Handler>*>(object);
}

Object_Creator_T<YAJL_Handler>* _make_CloudOS_Backup_Options_Parser_Creator(Gobble_Function* gobble) {
  // Both options-parser exports, backup and restore, build Options_Parser_Creator in the same way.
  return make<cloudos::Options_Parser_Creator>(gobble, _gobble_CloudOS_Backup_Options_Parser_Creator);
}
void _gobble_CloudOS_Backup_Options_Parser_Creator(void* object) {
  delete static_cast<Object_Creator_T<YAJL_Handler>*>(object);
}

Object_Creator_T<YAJL_Handler>* _make_CloudOS_Restore_Source_Parser_Creator(Gobble_Function* gobble) {
  return make<cloudos::Source_Parser_Creator>(gobble, _gobble_CloudOS_Restore_Source_Parser_Creator);
}
void _gobble_CloudOS_Restore_Source_Parser_Creator(void* object) {
  delete static_cast<Object_Creator_T<YAJL_Handler>*>(object);
}

Object_Creator_T<YAJL_Handler>* _make_CloudOS_Restore_Options_Parser_Creator(
    Gobble_Function* gobble) {
  return make<cloudos::Options_Parser_Creator>(gobble,
                                               _gobble_CloudOS_Restore_Options_Parser_Creator);
}
void _gobble_CloudOS_Restore_Options_Parser_Creator(void* object) {
  delete static_cast<Object_Creator_T<YAJL_Handler>*>(object);
}

JSON_RPC_Handler* _make_JSON_RPC_CloudOS_Execute_Handler(Gobble_Function* gobble) {
  // Each JSON-RPC factory returns its handler as JSON_RPC_Handler*, and its gobble deletes through
  // that same type.
  return make<cloudos::Execute_Handler>(gobble, _gobble_JSON_RPC_CloudOS_Execute_Handler);
}
void _gobble_JSON_RPC_CloudOS_Execute_Handler(void* object) {
  delete static_cast<JSON_RPC_Handler*>(object);
}

JSON_RPC_Handler* _make_JSON_RPC_CloudOS_List_Handler(Gobble_Function* gobble) {
  return make<cloudos::UCA_Host_List_Handler>(gobble, _gobble_JSON_RPC_CloudOS_List_Handler);
}
void _gobble_JSON_RPC_CloudOS_List_Handler(void* object) {
  delete static_cast<JSON_RPC_Handler*>(object);
}

JSON_RPC_Handler* _make_JSON_RPC_CloudOS_UCA_Ping_Handler(Gobble_Function* gobble) {
  return make<cloudos::UCA_Ping_Handler>(gobble, _gobble_JSON_RPC_CloudOS_UCA_Ping_Handler);
}
void _gobble_JSON_RPC_CloudOS_UCA_Ping_Handler(void* object) {
  delete static_cast<JSON_RPC_Handler*>(object);
}

JSON_RPC_Handler* _make_JSON_RPC_CloudOS_UCA_Stor_Desc_Handler(Gobble_Function* gobble) {
  return make<cloudos::UCA_Stor_Desc_Handler>(gobble, _gobble_JSON_RPC_CloudOS_UCA_Stor_Desc_Handler);
}
void _gobble_JSON_RPC_CloudOS_UCA_Stor_Desc_Handler(void* object) {
  delete static_cast<JSON_RPC_Handler*>(object);
}

JSON_RPC_Handler* _make_JSON_RPC_CloudOS_UCA_VM_Desc_Handler(Gobble_Function* gobble) {
  return make<cloudos::UCA_VM_Desc_Handler>(gobble, _gobble_JSON_RPC_CloudOS_UCA_VM_Desc_Handler);
}
void _gobble_JSON_RPC_CloudOS_UCA_VM_Desc_Handler(void* object) {
  delete static_cast<JSON_RPC_Handler*>(object);
}

JSON_RPC_Handler* _make_JSON_RPC_CloudOS_OneStor_Login_Handler(Gobble_Function* gobble) {
  return make<cloudos::OneStor_Login_Handler>(gobble, _gobble_JSON_RPC_CloudOS_OneStor_Login_Handler);
}
void _gobble_JSON_RPC_CloudOS_OneStor_Login_Handler(void* object) {
  delete static_cast<JSON_RPC_Handler*>(object);
}

Instance_Handler* _make_CloudOS_Instance_Handler(Gobble_Function* gobble) {
  // CloudOS_Instance_Handler is taken from the global namespace, while the other made types live
  // in cloudos.
  return make<CloudOS_Instance_Handler>(gobble, _gobble_CloudOS_Instance_Handler);
}
void _gobble_CloudOS_Instance_Handler(void* object) {
  delete static_cast<Instance_Handler*>(object);
}

}  // extern "C"
