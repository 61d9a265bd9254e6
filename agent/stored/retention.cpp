/*
 * Reads and writes the policy's JSON form and turns a policy and one VM's sets into keep-or-go
 * decisions. plan_retention sorts the sets newest first, applies keep_last, then the daily, weekly
 * and monthly buckets, then age and protection. It then keeps the base chain of every kept set,
 * and at the end sets already marked deleting go. Sets marked deleting are skipped by every rule,
 * so they never count toward a rule's N.
 */
#include "agent/stored/retention.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <set>

namespace stored {

namespace {

// Formats the time in UTC. If gmtime_r fails the bucket is "", so all such sets share one bucket.
// "%G-W%V" uses the ISO week-based year, so days at a year's edge fall into their week's year.
std::string bucket(std::int64_t seconds, const char* format) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char text[32] = "";
  if (::gmtime_r(&t, &tm) != nullptr) std::strftime(text, sizeof text, format, &tm);
  return text;
}

}  // namespace

// Builds into a local p and assigns only on success, so `policy` is untouched after a failure. Any
// unknown member fails the whole load.
bool Retention_Policy::load(const json::Value& value, Retention_Policy& policy, std::string& why) {
  if (!value.is_object()) {
    why = "a retention policy is a JSON object";
    return false;
  }
  Retention_Policy p;
  const std::map<std::string, unsigned*> counts{{"keep_last", &p.keep_last},
                                                {"keep_daily", &p.keep_daily},
                                                {"keep_weekly", &p.keep_weekly},
                                                {"keep_monthly", &p.keep_monthly},
                                                {"min_age_days", &p.min_age_days}};
  for (const auto& kv : value.items()) {
    auto it = counts.find(kv.key());
    if (it != counts.end()) {
      if (!kv.value().is_number_integer() || kv.value().get<std::int64_t>() < 0 ||
          kv.value().get<std::int64_t>() > 100000) {
        why = "\"" + kv.key() + "\" must be a count from 0 to 100000";
        return false;
      }
      *it->second = kv.value().get<unsigned>();
    } else if (kv.key() == "prune_after_backup") {
      if (!kv.value().is_boolean()) {
        why = "\"prune_after_backup\" must be true or false";
        return false;
      }
      p.prune_after_backup = kv.value().get<bool>();
    } else {
      why = "unknown member \"" + kv.key() + "\" (known: keep_last, keep_daily, keep_weekly, keep_monthly,"
            " min_age_days, prune_after_backup)";
      return false;
    }
  }
  // min_age_days alone does not count as keeping something. With each count at most 100000, the
  // sum cannot overflow.
  if (p.keep_last + p.keep_daily + p.keep_weekly + p.keep_monthly == 0) {
    why = "the policy keeps nothing: set one of keep_last, keep_daily, keep_weekly, keep_monthly to 1 or more";
    return false;
  }
  policy = p;
  return true;
}

json::Object Retention_Policy::dump() const {
  return json::Object{{"keep_last", keep_last},       {"keep_daily", keep_daily},
                      {"keep_weekly", keep_weekly},   {"keep_monthly", keep_monthly},
                      {"min_age_days", min_age_days}, {"prune_after_backup", prune_after_backup}};
}

std::vector<Retention_Decision> plan_retention(const Retention_Policy& policy, std::vector<Retention_Input> sets,
                                               std::int64_t now) {
  // Sorted by start time, newest first; sets with the same start time keep their input order.
  std::stable_sort(sets.begin(), sets.end(),
                   [](const Retention_Input& a, const Retention_Input& b) { return a.start_time > b.start_time; });
  std::vector<Retention_Decision> out(sets.size());
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    out[i].set_uuid = sets[i].set_uuid;
    // With duplicate uuids, the later index wins.
    index[sets[i].set_uuid] = i;
  }
  auto keep = [&](std::size_t i, const std::string& why) {
    out[i].keep = true;
    out[i].reasons.push_back(why);
  };
  // Newest of each of the n newest buckets.
  auto periodic = [&](unsigned n, const char* format, const char* rule) {
    std::set<std::string> taken;
    // Scanning newest first, the first set met in a bucket is that bucket's newest, and the scan
    // stops after n distinct buckets; n = 0 keeps nothing.
    for (std::size_t i = 0; i < sets.size() && taken.size() < n; ++i) {
      if (sets[i].deleting) continue;
      std::string b = bucket(sets[i].start_time, format);
      if (taken.insert(b).second) keep(i, std::string(rule) + " (" + b + ")");
    }
  };
  unsigned last = 0;
  for (std::size_t i = 0; i < sets.size() && last < policy.keep_last; ++i) {
    if (sets[i].deleting) continue;
    keep(i, "keep_last " + std::to_string(policy.keep_last));
    ++last;
  }
  periodic(policy.keep_daily, "%Y-%m-%d", "keep_daily");
  periodic(policy.keep_weekly, "%G-W%V", "keep_weekly");
  periodic(policy.keep_monthly, "%Y-%m", "keep_monthly");
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (sets[i].deleting) continue;
    // A set whose start time lies after now gives a negative age, so it counts as young.
    if (policy.min_age_days > 0 && now - sets[i].start_time < static_cast<std::int64_t>(policy.min_age_days) * 86400) {
      keep(i, "younger than min_age_days " + std::to_string(policy.min_age_days));
    }
    if (sets[i].is_protected) keep(i, "protected");
  }
  // What a kept set builds on stays, up to its full set.
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (!out[i].keep || sets[i].deleting) continue;
    std::size_t at = i;
    // The step bound ends the walk after sets.size() + 1 hops even if base links form a cycle.
    for (std::size_t steps = 0; steps <= sets.size(); ++steps) {
      auto base = index.find(sets[at].base_set_uuid);
      if (sets[at].base_set_uuid.empty() || base == index.end()) break;
      std::size_t b = base->second;
      std::string why = "base of kept set " + sets[at].set_uuid;
      // A base marked deleting ends the chain. The kept set is warned about it, and that base is
      // not kept.
      if (sets[b].deleting) {
        out[i].reasons.push_back("warning: builds on set " + sets[b].set_uuid + ", which is being deleted");
        break;
      }
      // The reason names the child set, so checking for it stops the same reason being added twice
      // when two kept sets share part of a chain; the walk goes on either way.
      if (std::find(out[b].reasons.begin(), out[b].reasons.end(), why) == out[b].reasons.end()) keep(b, why);
      at = b;
    }
  }
  // Runs last, so the deleting mark overrides every keep above, and the reasons of sets that go
  // are replaced by one line.
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (sets[i].deleting) {
      out[i].keep = false;
      out[i].reasons = {"being deleted (a removal that was cut short)"};
    } else if (!out[i].keep) {
      out[i].reasons = {"no rule keeps it"};
    }
  }
  return out;
}

}  // namespace stored
