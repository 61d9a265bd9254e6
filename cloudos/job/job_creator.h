// The CloudOS job creator and parsers as the exports hand them out.
#ifndef CLOUDOS_JOB_JOB_CREATOR_H
#define CLOUDOS_JOB_JOB_CREATOR_H

#include "cloudos/job/backup_executor.h"
#include "cloudos/job/json_job_parameters.h"
#include "cloudos/job/restore_executor.h"
#include "framework/job/object_creator.h"
#include "framework/job/yajl_handler.h"
#include "job/default_job.h"
#include "job/job_json_parser.h"
#include "job/object_creator_impl.h"

namespace cloudos {

using Backup_Job = Controllable_Job_T<Backup_Executor>;
using Restore_Job = Controllable_Job_T<Restore_Executor>;
using CloudOS_Job_Creator = Default_Job_Creator_T<Backup_Job, Restore_Job>;

using Source_Parser_Creator =
    Object_Creator_Impl_T<Object_Creator_T<YAJL_Handler>, Job_Source_Parser<JSON_Job_Parameters>>;
using Options_Parser_Creator =
    Object_Creator_Impl_T<Object_Creator_T<YAJL_Handler>, Job_JSON_Parser<JSON_Job_Parameters>>;

}  // namespace cloudos

#endif
