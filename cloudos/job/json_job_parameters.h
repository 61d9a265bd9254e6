// The parameter object of a CloudOS job's source or options document: the
// whole document as one JSON value, with the source's id and name (from
// Job_Source) taken from its top-level "id" and "name" by the source
// parsers.
#ifndef CLOUDOS_JOB_JSON_JOB_PARAMETERS_H
#define CLOUDOS_JOB_JSON_JOB_PARAMETERS_H

#include "framework/job/job_source.h"
#include "framework/job/yajl_handler.h"
#include "framework/json/json.h"

namespace cloudos {

class JSON_Job_Parameters : public Job_Source {
 public:
  bool generate(yajl_gen gen) const override { return yajl_generate_json(gen, src_); }

  json::Value& value() { return src_; }
  const json::Value& value() const { return src_; }

 private:
  json::Value src_;
};

}  // namespace cloudos

#endif
