// Receivers of yajl parse events. The host feeds the source and options
// documents of a job definition to the module's parsers through them, so
// the module builds its parameter objects from events, not from text.
#ifndef FRAMEWORK_JOB_YAJL_HANDLER_H
#define FRAMEWORK_JOB_YAJL_HANDLER_H

#include <cstddef>
#include <string>

#include <yajl/yajl_gen.h>
#include <yajl/yajl_parse.h>

#include "framework/job/job_source.h"
#include "framework/json/json.h"

class YAJL_Handler {
 public:
  virtual ~YAJL_Handler() = default;

  // One per yajl event; each returns 1 to go on, 0 to cancel the parse.
  // Numbers arrive as yajl_number (their text); yajl_integer and
  // yajl_double are there for handlers fed by other means.
  virtual int yajl_null() = 0;
  virtual int yajl_boolean(int value) = 0;
  virtual int yajl_integer(long long value) = 0;
  virtual int yajl_double(double value) = 0;
  virtual int yajl_number(const char* text, std::size_t len) = 0;
  virtual int yajl_string(const unsigned char* text, std::size_t len) = 0;
  virtual int yajl_start_map() = 0;
  virtual int yajl_map_key(const unsigned char* key, std::size_t len) = 0;
  virtual int yajl_end_map() = 0;
  virtual int yajl_start_array() = 0;
  virtual int yajl_end_array() = 0;

  // The job parameter object the handler built, for parsers of job
  // definition documents; null for other handlers.
  virtual Job_Source_Ptr job_source() { return Job_Source_Ptr(); }

  // The yajl callback table whose context is a YAJL_Handler*.
  static const yajl_callbacks callbacks;
};

// Parses `text` through `handler`. False with `error` set (yajl's text, one
// line) when the text is not JSON or the handler canceled.
bool yajl_parse_text(YAJL_Handler& handler, const std::string& text, std::string& error);

// Writes `value` to `gen`; false when the generator refused it.
bool yajl_generate_json(yajl_gen gen, const json::Value& value);

#endif
