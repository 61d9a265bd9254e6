// A yajl event handler that builds a JSON value: the whole document, events
// in, value out. Integers keep their 64-bit value (unsigned when positive);
// numbers with a fraction or exponent, or beyond 64 bits, become reals.
#ifndef FRAMEWORK_JOB_JSON_PARSER_H
#define FRAMEWORK_JOB_JSON_PARSER_H

#include <string>
#include <vector>

#include "framework/job/yajl_handler.h"
#include "framework/json/json.h"

class JSON_Parser : public YAJL_Handler {
 public:
  // Builds into its own value until result(target) names another.
  JSON_Parser() : root_(&own_) {}
  // The value the document is built into (not owned; must outlive the
  // parse). Resets the parse.
  void result(json::Value* target);
  json::Value* result() const { return root_; }

  int yajl_null() override;
  int yajl_boolean(int value) override;
  int yajl_integer(long long value) override;
  int yajl_double(double value) override;
  int yajl_number(const char* text, std::size_t len) override;
  int yajl_string(const unsigned char* text, std::size_t len) override;
  int yajl_start_map() override;
  int yajl_map_key(const unsigned char* key, std::size_t len) override;
  int yajl_end_map() override;
  int yajl_start_array() override;
  int yajl_end_array() override;

 private:
  // Places `value` where the parse stands; pushes it when it is a container.
  int put_i(json::Value value);
  int pop_i();

  json::Value own_;
  json::Value* root_;
  std::vector<json::Value*> stack_;
  std::string key_;
};

#endif
