// Base of the backup storage client. Options is what a job hands to every
// connection it opens (compression and rate control; retry, resumption and
// disk-to-tape settings are carried only, no connection acts on them); its
// JSON form travels inside the servant parameter records.
#ifndef FRAMEWORK_STORAGE_CLIENT_IO_BASE_H
#define FRAMEWORK_STORAGE_CLIENT_IO_BASE_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "framework/json/json.h"
#include "framework/storage/compression.h"

class Client_IO_Base {
 public:
  // One rate-control entry: at most max_bytes_per_second between the
  // minutes of the day `from_minute` (inclusive) and `to_minute` (exclusive).
  // A window whose end is before its start wraps past midnight.
  struct Rate_Control {
    std::uint64_t max_bytes_per_second = 0;
    int from_minute = 0;
    int to_minute = 24 * 60;
    bool operator==(const Rate_Control& o) const {
      return max_bytes_per_second == o.max_bytes_per_second && from_minute == o.from_minute &&
             to_minute == o.to_minute;
    }
  };

  struct Options {
    int compression_method = COMPR_NONE;
    int compression_level = 0;  // 0: the method's own default
    std::vector<Rate_Control> rate_controls;
    int max_seconds_retry = 0;                // carried only
    std::uint64_t resumption_buffer_size = 0;  // carried only
    int d2t_access_mode = 0;                   // carried only
    json::Object extra;

    // Fills the options from their JSON form; false (logged) on a bad
    // member. Missing members keep their defaults.
    bool load(const json::Object& obj);
    json::Object dump() const;

    // The rate limit in force at local time `now`: the smallest limit of
    // the entries whose window holds it; 0 means unlimited.
    std::uint64_t max_bytes_per_second(std::time_t now) const;

    bool operator==(const Options& o) const;
  };

  // The member of Options::extra that names the pool's own URL. A
  // connection to a URL below it creates the missing folders between the
  // two (see Client_IO_Ex::connect).
  static const char* const POOL_ROOT_OPTION;

  virtual ~Client_IO_Base() = default;
};

#endif
