/*
 * Runs one JSON document through a handler from the module's creator and takes the parameter
 * object it built; the document is dumped to text so the handler receives yajl events.
 */
#include "framework/job/parse_job_source.h"

#include <memory>

bool parse_job_source(Object_Creator_T<YAJL_Handler>& creator, const json::Value& document,
                      Job_Source_Ptr& out, std::string& error) {
  YAJL_Handler* raw = creator.create();
  if (raw == nullptr) {
    error = "the module made no parser";
    return false;
  }
  auto release = [&creator](YAJL_Handler* p) { creator.destroy(p); };
  // Hands the handler back to the creator's destroy() on every return path.
  std::unique_ptr<YAJL_Handler, decltype(release)> parser(raw, release);
  if (!yajl_parse_text(*parser, json::dump(document), error)) return false;
  Job_Source_Ptr built = parser->job_source();
  if (!built) {
    error = "the parser built no parameter object";
    return false;
  }
  out = std::move(built);
  return true;
}
