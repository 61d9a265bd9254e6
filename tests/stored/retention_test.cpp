// The retention plan as a table: chains of full and incremental sets,
// each rule alone and together, protected sets, the minimum age, a kept
// incremental holding its whole chain, and sets left marked deleting.
#include <gtest/gtest.h>

#include <map>

#include "agent/stored/retention.h"

namespace stored {
namespace {

// DAY is the number of seconds in a day, so MONDAY + n * DAY is midnight UTC n days later; the
// cases add a few seconds to this to place a set inside a day.
const std::int64_t DAY = 86400;
// 2026-12-07 00:00 UTC, a Monday.
const std::int64_t MONDAY = 1796601600;

// One row of the table; kept maps each set the plan keeps to its reasons, in the order the plan
// gives them, and every set not named there must be planned to go.
struct Case {
  std::string name;
  json::Value policy;
  std::vector<Retention_Input> sets;
  std::int64_t now;
  std::map<std::string, std::vector<std::string>> kept;  // set -> reasons
};

// A full set has an empty base; inc names the set it builds on, and the plan follows that link to
// keep the bases of kept sets.
Retention_Input full(const std::string& id, std::int64_t t) { return {id, "FULL", t, "", false, false}; }
Retention_Input inc(const std::string& id, std::int64_t t, const std::string& base) {
  return {id, "INCREMENTAL", t, base, false, false};
}
// Takes its input by value and returns the changed copy, so it can wrap full() or inc() inside an
// initialiser list.
Retention_Input with(Retention_Input in, bool is_protected, bool deleting) {
  in.is_protected = is_protected;
  in.deleting = deleting;
  return in;
}

TEST(Retention_Plan, KeepsWhatTheRulesNameAndWhatKeptSetsNeed) {
  // Thirty days after the oldest set, so only the minimum-age case, whose times are counted back
  // from now, has young sets.
  const std::int64_t now = MONDAY + 30 * DAY;
  const std::vector<Retention_Input> one_chain{full("F1", MONDAY), inc("I1", MONDAY + DAY, "F1"),
                                               inc("I2", MONDAY + 2 * DAY, "I1"), inc("I3", MONDAY + 3 * DAY, "I2")};
  const std::vector<Retention_Input> two_chains{full("F1", MONDAY), inc("I1", MONDAY + DAY, "F1"),
                                                full("F2", MONDAY + 2 * DAY), inc("I2", MONDAY + 3 * DAY, "F2")};
  // Traces: for keep_daily 2, A and B fall on day 0, C on day 1, D and E on day 2; E beats D by 60
  // s, C is day 1's only set, and day 0 is past the count. For keep_weekly 2, A is the Sunday
  // before MONDAY, C at MONDAY + 6 days is still MONDAY's week and is newer than B, and D opens
  // the next week. In the deleting case F2 is newer, but keep_last skips it and counts F1.
  const Case cases[] = {
      {"keep_last 1 of one chain keeps the whole chain",
       {{"keep_last", 1}}, one_chain, now,
       {{"I3", {"keep_last 1"}}, {"I2", {"base of kept set I3"}}, {"I1", {"base of kept set I2"}},
        {"F1", {"base of kept set I1"}}}},
      {"keep_last 1 of two chains lets the older chain go",
       {{"keep_last", 1}}, two_chains, now,
       {{"I2", {"keep_last 1"}}, {"F2", {"base of kept set I2"}}}},
      {"keep_last 2 keeps a full set by the rule, not as a base",
       {{"keep_last", 2}}, two_chains, now,
       {{"I2", {"keep_last 2"}}, {"F2", {"keep_last 2", "base of kept set I2"}}}},
      {"a protected set is kept with its chain",
       {{"keep_last", 1}},
       {with(full("F1", MONDAY), false, false), with(inc("I1", MONDAY + DAY, "F1"), true, false),
        full("F2", MONDAY + 2 * DAY)},
       now,
       {{"F2", {"keep_last 1"}}, {"I1", {"protected"}}, {"F1", {"base of kept set I1"}}}},
      {"the minimum age keeps young sets",
       {{"keep_last", 1}, {"min_age_days", 2}},
       {full("F1", now - 5 * DAY), full("F2", now - DAY - 10), full("F3", now - 10)},
       now,
       {{"F3", {"keep_last 1", "younger than min_age_days 2"}}, {"F2", {"younger than min_age_days 2"}}}},
      {"keep_daily takes the newest set of each of the newest days",
       {{"keep_daily", 2}},
       {full("A", MONDAY + 3600), full("B", MONDAY + 7200), full("C", MONDAY + DAY + 60),
        full("D", MONDAY + 2 * DAY + 60), full("E", MONDAY + 2 * DAY + 120)},
       now,
       {{"E", {"keep_daily (2026-12-09)"}}, {"C", {"keep_daily (2026-12-08)"}}}},
      {"keep_weekly counts ISO weeks (Monday to Sunday)",
       {{"keep_weekly", 2}},
       {full("A", MONDAY - DAY), full("B", MONDAY + 60), full("C", MONDAY + 6 * DAY),
        full("D", MONDAY + 7 * DAY)},
       now,
       {{"D", {"keep_weekly (2026-W51)"}}, {"C", {"keep_weekly (2026-W50)"}}}},
      {"keep_monthly keeps a month's newest incremental and its chain",
       {{"keep_monthly", 1}},
       {full("F1", MONDAY), inc("I1", MONDAY + DAY, "F1"), inc("I2", MONDAY + 40 * DAY, "I1")},
       now + 40 * DAY,
       {{"I2", {"keep_monthly (2027-01)"}}, {"I1", {"base of kept set I2"}}, {"F1", {"base of kept set I1"}}}},
      {"a set left deleting goes, and no rule counts it",
       {{"keep_last", 1}},
       {full("F1", MONDAY), with(full("F2", MONDAY + DAY), false, true)},
       now,
       {{"F1", {"keep_last 1"}}}},
  };
  // SCOPED_TRACE tags each failure with the case name, so the failing row can be told apart inside
  // one test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Retention_Policy policy;
    std::string why;
    ASSERT_TRUE(Retention_Policy::load(c.policy, policy, why)) << why;
    std::vector<Retention_Decision> plan = plan_retention(policy, c.sets, c.now);
    // The plan has one decision per input set, kept or not.
    ASSERT_EQ(c.sets.size(), plan.size());
    std::map<std::string, std::vector<std::string>> kept;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      // Only adjacent decisions are compared: two neighbours must not name the same set.
      if (i > 0) {
        EXPECT_NE(plan[i - 1].set_uuid, plan[i].set_uuid);
      }
      // A set that goes must still carry a reason, such as why no rule kept it.
      if (plan[i].keep) kept[plan[i].set_uuid] = plan[i].reasons;
      else EXPECT_FALSE(plan[i].reasons.empty()) << plan[i].set_uuid << " goes without a reason";
    }
    // Comparing whole maps also checks the order of each set's reasons; for example F3 in the
    // minimum-age case lists keep_last before its age.
    EXPECT_EQ(c.kept, kept);
  }
}

// Each row must be refused, and why must contain the row's text as a substring. A policy with no
// keep rule keeps nothing, even when it sets min_age_days. Counts must be integers from 0 to
// 100000. Unknown members and a non-boolean prune_after_backup are refused, and so is a policy
// that is not an object.
TEST(Retention_Plan, PoliciesThatCannotBeTakenAreRefused) {
  struct Row {
    json::Value policy;
    std::string why;
  } rows[] = {
      {json::Object(), "the policy keeps nothing"},
      {{{"min_age_days", 3}}, "the policy keeps nothing"},
      {{{"keep_last", -1}}, "\"keep_last\" must be a count from 0 to 100000"},
      {{{"keep_last", "2"}}, "\"keep_last\" must be a count"},
      {{{"keep_last", 1}, {"keep_yearly", 1}}, "unknown member \"keep_yearly\""},
      {{{"keep_last", 1}, {"prune_after_backup", 1}}, "\"prune_after_backup\" must be true or false"},
      {json::Value::array(), "a retention policy is a JSON object"},
  };
  for (const Row& row : rows) {
    Retention_Policy policy;
    std::string why;
    // The policy is dumped so that a failing row shows which input was accepted.
    EXPECT_FALSE(Retention_Policy::load(row.policy, policy, why)) << json::dump(row.policy);
    EXPECT_NE(std::string::npos, why.find(row.why)) << why;
  }
}

}  // namespace
}  // namespace stored
