/*
 * Cuts one page out of a record list. The page number and size come from two query parameters, the
 * size is capped by the rule, and the slice is returned with its counts.
 */
#include "sim/core/paging.h"

namespace sim {

namespace {

bool positive(const std::string* text, std::uint64_t fallback, std::uint64_t& out) {
  if (text == nullptr) {
    out = fallback;
    return true;
  }
  // At most 18 digits keeps n below 10^18, so the loop cannot overflow 64 bits; "0" parses but is
  // refused by the final check.
  if (text->empty() || text->size() > 18) return false;
  std::uint64_t n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = n;
  return n > 0;
}

}  // namespace

bool page_of(const Sim_Call& call, const json::Array& records, const Page_Rule& rule,
             json::Value& detail, std::string& error) {
  std::uint64_t current = 0;
  std::uint64_t size = 0;
  if (!positive(call.param(rule.current_name), 1, current)) {
    error = std::string("invalid ") + rule.current_name;
    return false;
  }
  if (!positive(call.param(rule.size_name), rule.default_size, size)) {
    error = std::string("invalid ") + rule.size_name;
    return false;
  }
  if (rule.max_size > 0 && size > rule.max_size) size = rule.max_size;
  const std::uint64_t total = records.size();
  // Ceiling division: 45 records with size 20 give 3 pages, and page 3 holds records 40..44. 0
  // records give 0 pages, so even page 1 is empty.
  const std::uint64_t pages = (total + size - 1) / size;
  json::Array page;
  if (current <= pages) {
    std::uint64_t first = (current - 1) * size;
    for (std::uint64_t i = first; i < total && i < first + size; ++i) page.push_back(records[i]);
  }
  detail = {{"Size", size}, {"Pages", pages}, {"Current", current}, {"Total", total},
            {"Records", page}};
  return true;
}

}  // namespace sim
