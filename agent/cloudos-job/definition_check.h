// The members of a CloudOS job definition's source and options documents,
// as the module's backup and restore executors read them. The module's
// parsers take whole documents, so a misspelt member would otherwise pass
// silently and leave its setting at the default.
#ifndef AGENT_CLOUDOS_JOB_DEFINITION_CHECK_H
#define AGENT_CLOUDOS_JOB_DEFINITION_CHECK_H

#include <string>

#include "framework/job/job_definition.h"

// Empty when every member of the source (its entries included) and the
// options is one the definition's type defines; else the first that is
// not, as "unknown member 'paralel_vms' in 'options'" or "unknown member
// 'instnce_id' in 'source/entries/1'". Types the module does not run pass.
std::string unknown_document_member(const Job_Definition& definition);

#endif
