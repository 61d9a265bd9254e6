// Verify of stored backup sets: every object a set's chain needs is
// present, complete (its end record, whose counts match), every record's
// checksum holds (or, sampled, the chosen share of records is decompressed
// and checked while every header is still checked), the superblock names
// the set and the disk's size, and the object holds the bytes the catalog
// records; the chain's links are all in the catalog and end in a full set.
//
// Objects are checked once each however many chains need them, by several
// worker threads: each object is read once, in order, in segments of whole
// records whose headers are checked as they are read, and the segments'
// records are decompressed and checked by whichever worker is free, so a
// single large object is checked by all of them at once. The outcome of
// each set is its chain's: a set whose own objects are bad, or whose own
// link is missing, is damaged, and so is every set built on it. Nothing is
// removed or changed in the pool. run() is called by one thread.
#ifndef AGENT_STORED_SET_VERIFY_H
#define AGENT_STORED_SET_VERIFY_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/stored/set_catalog.h"
#include "agent/stored/set_row.h"

namespace stored {

struct Verify_Settings {
  unsigned sample_percent = 100;  // 1..100: share of records whose data is checked
  unsigned workers = 4;  // threads; also the most objects open at once
  std::uint64_t seed = 0;  // which records a sample takes
  std::string disk_id;     // only this disk's objects ("" for all)
  // Bad objects named per set at most (the count is always whole).
  std::size_t max_bad_listed = 1000;
};

struct Verify_Progress {
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::size_t objects_done = 0;
  std::size_t objects_total = 0;
};

class Set_Verifier {
 public:
  using Progress_Callback = std::function<void(const Verify_Progress&)>;

  Set_Verifier(Set_Catalog& catalog, const Verify_Settings& settings)
      : catalog_(catalog), settings_(settings) {}

  // Verifies the chains of `targets` (sets of `sets`) and gives one result
  // per target (the document backupd records: docs/backupd.md). False only
  // when the work could not be done (a pool unknown to backupd); a damaged
  // set is a result, not a failure. `progress` is called from worker
  // threads, at most a few times a second, and once at the end.
  bool run(const VM_Sets& sets, const std::vector<const Set_Row*>& targets, const Progress_Callback& progress,
           std::vector<json::Object>& results);

  const std::string& error() const { return error_; }

 private:
  Set_Catalog& catalog_;
  Verify_Settings settings_;
  std::string error_;
};

}  // namespace stored

#endif
