// A job definition: what one job is to do and how. It is read from a JSON
// job-definition file (format in docs/job-definition.md), which carries the
// source and options documents of the job inside it; the host hands those
// documents to the module's parsers and stores the parameter objects they
// build back in the definition (source(), options()).
//
// A loaded definition is not changed while a job runs on it, so any thread
// may read it.
#ifndef FRAMEWORK_JOB_JOB_DEFINITION_H
#define FRAMEWORK_JOB_JOB_DEFINITION_H

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/job/job_def_subtype.h"
#include "framework/job/job_source.h"
#include "framework/job/job_target.h"
#include "framework/json/json.h"
#include "framework/storage/client_io_base.h"

enum Job_Type {
  JOB_TYPE_NONE = 0,
  JOB_TYPE_BACKUP = 1,
  JOB_TYPE_RESTORE = 2,
  JOB_TYPE_STANDBY = 3,
  JOB_TYPE_STORAGE = 4,
};

// "BACKUP", "RESTORE", "STANDBY", "STORAGE"; "NONE" otherwise.
const char* job_type_name(int type);

class Job_Definition {
 public:
  // The definition's schedule type that marks an on-demand job.
  static const int SCHEDULE_ON_DEMAND = 7;

  // Fills the definition from its JSON form. False with `error` set to one
  // line naming the problem when the form is malformed (the caller reports
  // it; nothing is logged); the definition is then left as it was.
  bool load(const json::Value& value, std::string& error);
  // Reads and loads the file at `path`; as load().
  bool load_file(const std::string& path, std::string& error);

  const std::string& id() const { return id_; }
  const std::string& uid() const { return uid_; }
  const std::string& name() const { return name_; }
  Job_Type type() const { return type_; }
  Job_Definition_Subtype subtype() const { return subtype_; }
  const std::string& host() const { return host_; }
  const std::set<std::string>& agents() const { return agents_; }
  // The job's agent when it has exactly one, else "".
  std::string agent() const { return agents_.size() == 1 ? *agents_.begin() : std::string(); }
  const Job_Target& target() const { return target_; }
  int schedule_type() const { return schedule_type_; }
  int retry_count() const { return retry_count_; }
  int retry_interval() const { return retry_interval_; }
  int max_seconds_retry() const { return max_seconds_retry_; }
  std::uint64_t resumption_buffer_size() const { return resumption_buffer_size_; }
  const std::vector<Client_IO_Base::Rate_Control>& max_rate_limits() const {
    return max_rate_limits_;
  }
  const std::string& precondition() const { return precondition_; }
  const std::string& pre_action() const { return pre_action_; }
  const std::string& post_action() const { return post_action_; }
  bool ignore_pre_action_failure() const { return ignore_pre_action_failure_; }
  bool ignore_post_action_failure() const { return ignore_post_action_failure_; }
  bool run_post_action_always() const { return run_post_action_always_; }

  // The raw source and options documents of the file.
  const json::Value& source_document() const { return source_document_; }
  const json::Value& options_document() const { return options_document_; }

  // The parameter objects built from those documents by the module's
  // parsers; null until the host stores them.
  Job_Source* source() const { return source_.get(); }
  Job_Source* options() const { return options_.get(); }
  void source(Job_Source_Ptr value) { source_ = std::move(value); }
  void options(Job_Source_Ptr value) { options_ = std::move(value); }

  std::string id_;
  std::string uid_;
  std::string name_;
  Job_Type type_ = JOB_TYPE_NONE;
  Job_Definition_Subtype subtype_ = JOB_DEF_SUBTYPE_NONE;
  std::string host_;
  std::set<std::string> agents_;
  Job_Target target_;
  int schedule_type_ = 0;
  int retry_count_ = 0;
  int retry_interval_ = 0;
  int max_seconds_retry_ = 0;
  std::uint64_t resumption_buffer_size_ = 0;
  std::vector<Client_IO_Base::Rate_Control> max_rate_limits_;
  std::string precondition_;
  std::string pre_action_;
  std::string post_action_;
  bool ignore_pre_action_failure_ = false;
  bool ignore_post_action_failure_ = false;
  bool run_post_action_always_ = false;
  json::Value source_document_ = json::Object();
  json::Value options_document_ = json::Object();

 private:
  Job_Source_Ptr source_;
  Job_Source_Ptr options_;
};

using Job_Definition_Ptr = std::shared_ptr<Job_Definition>;

#endif
