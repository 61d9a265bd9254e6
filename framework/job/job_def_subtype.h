// Subtypes of a job definition and their names, as carried in the servant
// parameter records ("backup_type").
#ifndef FRAMEWORK_JOB_JOB_DEF_SUBTYPE_H
#define FRAMEWORK_JOB_JOB_DEF_SUBTYPE_H

#include <string>

enum Job_Definition_Subtype {
  JOB_DEF_SUBTYPE_NONE = 0,
  JOB_DEF_SUBTYPE_FULL = 1,
  JOB_DEF_SUBTYPE_INCREMENTAL = 2,
  JOB_DEF_SUBTYPE_DIFFERENTIAL = 3,
};

// "NONE", "FULL", "INCREMENTAL", "DIFFERENTIAL"; "UNKNOWN(<n>)" for a value
// outside the enumeration, a name the inverse refuses. Never throws.
std::string job_def_subtype_to_string(Job_Definition_Subtype subtype);

// The inverse; throws std::invalid_argument "Unknown job definition subtype:
// '<name>'" for any other text.
Job_Definition_Subtype job_def_subtype_from_string(const std::string& name);

#endif
