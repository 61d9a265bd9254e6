/*
 * Maps job definition subtypes to their names and back through one table that both directions
 * share.
 */
#include "framework/job/job_def_subtype.h"

#include <stdexcept>

namespace {
struct Subtype_Name {
  Job_Definition_Subtype value;
  const char* name;
};
const Subtype_Name SUBTYPE_NAMES[] = {
    {JOB_DEF_SUBTYPE_NONE, "NONE"},
    {JOB_DEF_SUBTYPE_FULL, "FULL"},
    {JOB_DEF_SUBTYPE_INCREMENTAL, "INCREMENTAL"},
    {JOB_DEF_SUBTYPE_DIFFERENTIAL, "DIFFERENTIAL"},
};
}  // namespace

std::string job_def_subtype_to_string(Job_Definition_Subtype subtype) {
  for (const Subtype_Name& n : SUBTYPE_NAMES) {
    if (n.value == subtype) return n.name;
  }
  // A value outside the table, say 9, becomes "UNKNOWN(9)", a text that
  // job_def_subtype_from_string() then refuses.
  return "UNKNOWN(" + std::to_string(static_cast<int>(subtype)) + ")";
}

Job_Definition_Subtype job_def_subtype_from_string(const std::string& name) {
  for (const Subtype_Name& n : SUBTYPE_NAMES) {
    if (name == n.name) return n.value;
  }
  // Matching is exact and case-sensitive, so "full" throws.
  throw std::invalid_argument("Unknown job definition subtype: '" + name + "'");
}
