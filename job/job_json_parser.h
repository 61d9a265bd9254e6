// The parsers of a job definition's source and options documents. The host
// feeds a document's yajl events to one; every event goes on to a
// JSON_Parser that builds the whole document into a new parameter object
// P (a Job_Source with `value()`), which result() hands over.
//
// Job_Source_Parser also takes the top-level "id" and "name" strings of the
// document as the source's id and name (nested ones are ignored).
#ifndef JOB_JOB_JSON_PARSER_H
#define JOB_JOB_JSON_PARSER_H

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <string>

#include "framework/job/json_parser.h"
#include "framework/job/yajl_handler.h"

namespace cloudos {

template <class P>
class Job_JSON_Parser : public YAJL_Handler {
 public:
  // Allocates the parameter object; on failure errno is ENOMEM, result()
  // stays null and every event cancels the parse.
  Job_JSON_Parser() {
    try {
      P* params = new (std::nothrow) P;
      if (params == nullptr) {
        errno = ENOMEM;
        return;
      }
      result_.reset(params);
      parser_.result(&result_->value());
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      result_.reset();
    }
  }

  const std::shared_ptr<P>& result() const { return result_; }
  Job_Source_Ptr job_source() override { return result_; }

  int yajl_null() override { return result_ ? parser_.yajl_null() : 0; }
  int yajl_boolean(int value) override { return result_ ? parser_.yajl_boolean(value) : 0; }
  int yajl_integer(long long value) override { return result_ ? parser_.yajl_integer(value) : 0; }
  int yajl_double(double value) override { return result_ ? parser_.yajl_double(value) : 0; }
  int yajl_number(const char* text, std::size_t len) override {
    return result_ ? parser_.yajl_number(text, len) : 0;
  }
  int yajl_string(const unsigned char* text, std::size_t len) override {
    return result_ ? parser_.yajl_string(text, len) : 0;
  }
  int yajl_start_map() override { return result_ ? parser_.yajl_start_map() : 0; }
  int yajl_map_key(const unsigned char* key, std::size_t len) override {
    return result_ ? parser_.yajl_map_key(key, len) : 0;
  }
  int yajl_end_map() override { return result_ ? parser_.yajl_end_map() : 0; }
  int yajl_start_array() override { return result_ ? parser_.yajl_start_array() : 0; }
  int yajl_end_array() override { return result_ ? parser_.yajl_end_array() : 0; }

 protected:
  std::shared_ptr<P> result_;
  JSON_Parser parser_;
};

template <class P>
class Job_Source_Parser : public Job_JSON_Parser<P> {
  using Base = Job_JSON_Parser<P>;

 public:
  int yajl_string(const unsigned char* text, std::size_t len) override {
    if (level_ == 1 && this->result_) {
      if (key_ == "id") this->result_->id(std::string(reinterpret_cast<const char*>(text), len));
      if (key_ == "name") this->result_->name(std::string(reinterpret_cast<const char*>(text), len));
    }
    return Base::yajl_string(text, len);
  }
  int yajl_start_map() override {
    ++level_;
    return Base::yajl_start_map();
  }
  int yajl_map_key(const unsigned char* key, std::size_t len) override {
    if (level_ == 1) key_.assign(reinterpret_cast<const char*>(key), len);
    return Base::yajl_map_key(key, len);
  }
  int yajl_end_map() override {
    --level_;
    return Base::yajl_end_map();
  }
  int yajl_start_array() override {
    ++level_;
    key_.clear();
    return Base::yajl_start_array();
  }
  int yajl_end_array() override {
    --level_;
    return Base::yajl_end_array();
  }

 private:
  int level_ = 0;  // 1 inside the top-level container
  std::string key_;  // the last key of the top-level object
};

}  // namespace cloudos

#endif
