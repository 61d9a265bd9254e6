/*
 * Exercises the CHECK_*_RETURN macros through small guard functions that return false when a check
 * fails, and uses Log_Capture to read back the one report each failure emits. The tests pin the
 * exact condition text. Comparisons print each non-literal operand followed by its value in
 * parentheses, and the null, empty and false checks add fixed suffixes. A percent sign is printed
 * as written, and each report is logged at LM_EMERGENCY, starting with the file and line.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/log/check.h"
#include "support/log_capture.h"

namespace {

bool needs_threads(int n_worker_threads) {
  CHECK_GE_RETURN(n_worker_threads, 1, false);
  return true;
}

bool needs_limit(unsigned int limit_per_owner) {
  CHECK_GE_RETURN(limit_per_owner, 1u, false);
  return true;
}

bool needs_params(const std::shared_ptr<int>& params) {
  CHECK_NOT_NULL_RETURN(params, false);
  return true;
}

bool needs_name(const std::string& source_vm_id_) {
  CHECK_NOT_EMPTY_RETURN(source_vm_id_, false);
  return true;
}

bool needs_unset(bool worker_) {
  CHECK_FALSE_RETURN(worker_, false);
  return true;
}

bool whole_blocks(unsigned long total_bytes) {
  // For 4097 the remainder is nonzero, so this check fails and returns at once. For 4096 it
  // passes, and the next check fails with a remainder of 4096.
  CHECK_FALSE_RETURN(total_bytes % 4096, false);
  CHECK_EQ_RETURN(total_bytes % 8192, 0ul, false);
  return true;
}

TEST(Check, APercentSignInTheConditionIsPrintedAsItStands) {
  Log_Capture log;
  EXPECT_FALSE(whole_blocks(4097));
  EXPECT_FALSE(whole_blocks(4096));
  EXPECT_EQ(1u, log.check_failures("total_bytes % 4096 is true")) << log.dump();
  EXPECT_EQ(1u, log.check_failures("total_bytes % 8192(4096) != 0ul(0)")) << log.dump();
}

TEST(Check, ComparisonShowsOperandValues) {
  Log_Capture log;
  EXPECT_FALSE(needs_threads(0));
  // The plain literal 1 is printed bare, without a value in parentheses, while the 1u operand
  // below is followed by its value.
  EXPECT_EQ(1u, log.check_failures("n_worker_threads(0) < 1")) << log.dump();
  EXPECT_TRUE(needs_threads(1));
  EXPECT_FALSE(needs_limit(0));
  EXPECT_EQ(1u, log.check_failures("limit_per_owner(0) < 1u(1)")) << log.dump();
}

TEST(Check, ConditionTexts) {
  Log_Capture log;
  // Each of the three guards fails once, and each failure adds exactly one report line.
  EXPECT_FALSE(needs_params(nullptr));
  EXPECT_FALSE(needs_name(""));
  EXPECT_FALSE(needs_unset(true));
  EXPECT_EQ(1u, log.check_failures("params is NULL"));
  EXPECT_EQ(1u, log.check_failures("source_vm_id_ is empty"));
  EXPECT_EQ(1u, log.check_failures("worker_ is true"));
  EXPECT_TRUE(needs_params(std::make_shared<int>(1)));
  // Only the three failures are logged; the passing call just above adds no line.
  EXPECT_EQ(3u, log.lines().size());
}

TEST(Check, ReportStartsWithFileAndLine) {
  Log_Capture log;
  needs_threads(-1);
  auto lines = log.lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(LM_EMERGENCY, lines[0].level);
  EXPECT_EQ(0u, lines[0].text.find("Unexpected error in "));
  EXPECT_NE(std::string::npos, lines[0].text.find("check_test.cpp:"));
  // The condition text follows the file and line after a comma and ends with a colon and a
  // newline.
  EXPECT_NE(std::string::npos, lines[0].text.find(", n_worker_threads(-1) < 1:\n"));
}

}  // namespace
