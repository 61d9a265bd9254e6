// Feeds one document of a job definition (its source or options) through a
// parser from the module's parser creator and takes the parameter object it
// built.
#ifndef FRAMEWORK_JOB_PARSE_JOB_SOURCE_H
#define FRAMEWORK_JOB_PARSE_JOB_SOURCE_H

#include <string>

#include "framework/job/job_source.h"
#include "framework/job/object_creator.h"
#include "framework/job/yajl_handler.h"
#include "framework/json/json.h"

// True with `out` set; false with `error` (one line) when the creator made
// no parser, the parse failed or the parser built no object.
bool parse_job_source(Object_Creator_T<YAJL_Handler>& creator, const json::Value& document,
                      Job_Source_Ptr& out, std::string& error);

#endif
