// The plug-in's exported factories, by their unmangled names. Each takes
// the address of a destroy-function pointer; when that address is not
// null it stores there the matching `_gobble_` function, then it returns a
// new object (null, errno ENOMEM, when memory ran out). A `_gobble_`
// function destroys such an object and ignores null.
#ifndef CLOUDOS_JOB_EXPORTS_H
#define CLOUDOS_JOB_EXPORTS_H

#include "framework/instance/instance_handler.h"
#include "framework/job/job_creator.h"
#include "framework/job/object_creator.h"
#include "framework/job/yajl_handler.h"
#include "framework/jsonrpc/json_rpc_handler.h"

typedef void (*Gobble_Function)(void*);

extern "C" {

Job_Creator* _make_CloudOS_Job_Creator(Gobble_Function* gobble);
void _gobble_CloudOS_Job_Creator(void* object);

Object_Creator_T<YAJL_Handler>* _make_CloudOS_Backup_Source_Parser_Creator(Gobble_Function* gobble);
void _gobble_CloudOS_Backup_Source_Parser_Creator(void* object);
Object_Creator_T<YAJL_Handler>* _make_CloudOS_Backup_Options_Parser_Creator(Gobble_Function* gobble);
void _gobble_CloudOS_Backup_Options_Parser_Creator(void* object);
Object_Creator_T<YAJL_Handler>* _make_CloudOS_Restore_Source_Parser_Creator(Gobble_Function* gobble);
void _gobble_CloudOS_Restore_Source_Parser_Creator(void* object);
Object_Creator_T<YAJL_Handler>* _make_CloudOS_Restore_Options_Parser_Creator(Gobble_Function* gobble);
void _gobble_CloudOS_Restore_Options_Parser_Creator(void* object);

JSON_RPC_Handler* _make_JSON_RPC_CloudOS_Execute_Handler(Gobble_Function* gobble);
void _gobble_JSON_RPC_CloudOS_Execute_Handler(void* object);
JSON_RPC_Handler* _make_JSON_RPC_CloudOS_List_Handler(Gobble_Function* gobble);
void _gobble_JSON_RPC_CloudOS_List_Handler(void* object);
JSON_RPC_Handler* _make_JSON_RPC_CloudOS_UCA_Ping_Handler(Gobble_Function* gobble);
void _gobble_JSON_RPC_CloudOS_UCA_Ping_Handler(void* object);
JSON_RPC_Handler* _make_JSON_RPC_CloudOS_UCA_Stor_Desc_Handler(Gobble_Function* gobble);
void _gobble_JSON_RPC_CloudOS_UCA_Stor_Desc_Handler(void* object);
JSON_RPC_Handler* _make_JSON_RPC_CloudOS_UCA_VM_Desc_Handler(Gobble_Function* gobble);
void _gobble_JSON_RPC_CloudOS_UCA_VM_Desc_Handler(void* object);
JSON_RPC_Handler* _make_JSON_RPC_CloudOS_OneStor_Login_Handler(Gobble_Function* gobble);
void _gobble_JSON_RPC_CloudOS_OneStor_Login_Handler(void* object);

// The instance handler of type "cloudos" (CloudOS_Instance_Handler).
Instance_Handler* _make_CloudOS_Instance_Handler(Gobble_Function* gobble);
void _gobble_CloudOS_Instance_Handler(void* object);

}  // extern "C"

#endif
