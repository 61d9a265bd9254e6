// The parameter object of a job definition's source or options document, as
// the module's parsers build it. The framework keeps it in the definition
// and asks it to write itself back through a yajl generator.
#ifndef FRAMEWORK_JOB_JOB_SOURCE_H
#define FRAMEWORK_JOB_JOB_SOURCE_H

#include <memory>
#include <string>

#include <yajl/yajl_gen.h>

class Job_Source {
 public:
  virtual ~Job_Source() = default;

  // Writes the document to `gen`; false when the generator refused it.
  virtual bool generate(yajl_gen gen) const = 0;

  // The resource the source names (its top-level "id" and "name").
  const std::string& id() const { return id_; }
  void id(const std::string& value) { id_ = value; }
  const std::string& name() const { return name_; }
  void name(const std::string& value) { name_ = value; }

 private:
  std::string id_;
  std::string name_;
};

using Job_Source_Ptr = std::shared_ptr<Job_Source>;

#endif
