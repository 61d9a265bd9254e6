// Paged listings as the simulated platforms answer them: the page number
// and page size come from two query parameters, the answer carries
// "Size", "Pages", "Current", "Total" and "Records".
#ifndef SIM_CORE_PAGING_H
#define SIM_CORE_PAGING_H

#include <cstdint>
#include <string>

#include "framework/json/json.h"
#include "sim/core/sim_types.h"

namespace sim {

struct Page_Rule {
  const char* current_name;  // "current"
  const char* size_name;     // "size"
  std::uint64_t default_size = 20;
  std::uint64_t max_size = 100;  // a larger requested size is cut to this
};

// Fills `detail` with page "current" of `records`: "Size" (the size used),
// "Pages" (ceil(total / size), 0 when empty), "Current" (the page asked
// for, 1 when absent), "Total" and "Records" (empty past the last page).
// False with a reason when a parameter is not a positive decimal number.
bool page_of(const Sim_Call& call, const json::Array& records, const Page_Rule& rule,
             json::Value& detail, std::string& error);

}  // namespace sim

#endif
