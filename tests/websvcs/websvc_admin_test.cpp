// Accounts, roles, the audit log and schedules of the web service, without
// a platform: tokens are kept as digests and checked for the role each
// method needs; every call that changes something is audited without its
// secrets; schedules find their slots in the calendar and follow the
// missed-run policy after downtime.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/cloudos-websvc/console_method.h"
#include "agent/cloudos-websvc/console_schedules.h"
#include "agent/cloudos-websvc/websvc_accounts.h"
#include "agent/cloudos-websvc/websvc_audit.h"
#include "agent/cloudos-websvc/websvc_dispatcher.h"
#include "agent/cloudos-websvc/websvc_metrics.h"
#include "identity/temp_dir.h"

namespace {

// Reads a whole file into a string; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A new token is returned once: "cos_" plus 43 more characters, 47 in all. Only a form derived
// from it is written, to a file with mode 0600. A reopened service authenticates the token to its
// user and role, and maps the configured token to the built-in admin. Appending a character to a
// token, or sending an empty one, fails.
TEST(Websvc_Accounts_Test, tokens_are_kept_as_digests_and_carry_their_role) {
  Temp_Dir dir;
  const std::string file = dir.file("accounts.json");
  Websvc_Accounts accounts(file, "config-token");
  ASSERT_TRUE(accounts.open());
  accounts.add_user("olga", "operator");
  std::string token = accounts.add_token("olga", "laptop")["token"].get<std::string>();
  EXPECT_EQ(0u, token.find("cos_"));
  EXPECT_EQ(47u, token.size());

  std::string stored = read_file(file);
  // The token's text must not appear anywhere in the stored file.
  EXPECT_EQ(std::string::npos, stored.find(token));
  struct stat st;
  ASSERT_EQ(0, ::stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // A fresh service reads the same accounts back.
  Websvc_Accounts again(file, "config-token");
  ASSERT_TRUE(again.open());
  Websvc_Accounts::Caller caller;
  ASSERT_TRUE(again.authenticate(token, caller));
  EXPECT_EQ("olga", caller.user);
  EXPECT_EQ(Websvc_Accounts::OPERATOR, caller.role);
  ASSERT_TRUE(again.authenticate("config-token", caller));
  EXPECT_EQ("admin", caller.user);
  EXPECT_EQ(Websvc_Accounts::ADMIN, caller.role);
  EXPECT_FALSE(again.authenticate(token + "x", caller));
  EXPECT_FALSE(again.authenticate("", caller));

  // The last authentication used the configuration's token, so token_id is expected to be "config"
  // and the branch revokes the first token of users[1], the user added here after the built-in
  // admin.
  again.revoke_token(caller.token_id == "config" ? again.list()["users"][1]["tokens"][0]["id"].get<std::string>()
                                                 : caller.token_id);
  EXPECT_FALSE(again.authenticate(token, caller));
  // Revoking a user's token leaves the configuration's token working.
  EXPECT_TRUE(again.authenticate("config-token", caller));
}

// Every row must throw Console_Error with exactly its message; a call that returns normally counts
// as a failure.
TEST(Websvc_Accounts_Test, refuses_what_would_lock_out_or_confuse) {
  Websvc_Accounts accounts(std::string(), "config-token");
  accounts.add_user("vera", "viewer");
  struct Row {
    std::function<void()> call;
    const char* message;
  } rows[] = {
      {[&] { accounts.add_user("vera", "viewer"); }, "Invalid params: user vera exists."},
      {[&] { accounts.add_user("admin", "viewer"); }, "Invalid params: user admin exists."},
      {[&] { accounts.add_user("../x", "viewer"); },
       "Invalid params: a user name is 1 to 64 letters, digits and \"-._@\", not starting with \".\"."},
      {[&] { accounts.add_user("ivan", "root"); }, "Invalid params: 'role' must be metrics, viewer, operator or admin."},
      {[&] { accounts.set_role("admin", "viewer"); }, "Invalid params: the built-in admin keeps its role."},
      {[&] { accounts.remove_user("admin"); }, "Invalid params: the built-in admin cannot be removed."},
      {[&] { accounts.revoke_token("config"); },
       "Invalid params: the configuration's token is changed in the agent configuration."},
      {[&] { accounts.add_token("nobody", ""); }, "Invalid params: no user nobody."},
  };
  for (const Row& row : rows) {
    try {
      row.call();
      ADD_FAILURE() << "not refused: " << row.message;
    } catch (const Console_Error& e) {
      EXPECT_EQ(row.message, std::string(e.what()));
    }
  }
}

// Each method needs a role: a viewer may list but not start, an operator may start but not prune
// (a method outside the table is admin only), and the metrics role may not even list. dispatch
// returns true for refused calls as well; the refusal is written into the reply as FORBIDDEN.
TEST(Websvc_Dispatcher_Roles_Test, each_call_needs_its_role_and_changes_are_audited) {
  Websvc_Methods methods;
  console_method::Console_Method start("cloudos.jobs.start", [](const json::Value&) {
    return json::Value(json::Object{{"job_id", "j-1"}});
  });
  console_method::Console_Method list("cloudos.jobs.list", [](const json::Value&) { return json::Value(1); });
  console_method::Console_Method other("cloudos.sets.prune", [](const json::Value&) { return json::Value(2); });
  methods.add("cloudos.jobs.start", &start);
  methods.add("cloudos.jobs.list", &list);
  methods.add("cloudos.sets.prune", &other);
  Websvc_Audit audit("");
  Websvc_Dispatcher dispatcher(methods);
  dispatcher.set_audit(&audit);

  const Websvc_Accounts::Caller viewer{"vera", Websvc_Accounts::VIEWER, "t1"};
  const Websvc_Accounts::Caller op{"olga", Websvc_Accounts::OPERATOR, "t2"};
  const Websvc_Accounts::Caller metrics{"prom", Websvc_Accounts::METRICS, "t3"};
  struct Row {
    const Websvc_Accounts::Caller* caller;
    const char* method;
    bool allowed;
  } rows[] = {
      {&viewer, "cloudos.jobs.list", true},   {&viewer, "cloudos.jobs.start", false},
      {&op, "cloudos.jobs.start", true},      {&op, "cloudos.sets.prune", false},
      {&metrics, "cloudos.jobs.list", false},
  };
  for (const Row& row : rows) {
    std::string reply;
    json::Value request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", row.method},
                           {"params", {{"vm", "a"}, {"password", "p"}}}};
    ASSERT_TRUE(dispatcher.dispatch(json::dump(request), reply, row.caller));
    json::Value answer = json::Value::parse(reply);
    EXPECT_EQ(row.allowed, answer.contains("result")) << row.caller->user << " " << row.method << ": " << reply;
    if (!row.allowed) {
      EXPECT_EQ(static_cast<int>(Websvc_Dispatcher::FORBIDDEN), answer["error"]["code"].get<int>());
    }
  }
  // The refusal message names the method, the role it needs, the caller and the caller's role.
  EXPECT_EQ("Forbidden: cloudos.jobs.start needs the operator role; vera is viewer.",
            json::Value::parse([&] {
              std::string reply;
              dispatcher.dispatch(R"({"jsonrpc":"2.0","id":1,"method":"cloudos.jobs.start"})", reply, &viewer);
              return reply;
            }())["error"]["message"]
                .get<std::string>());

  // The reads are not audited; every change is, refused or not, without its password.
  json::Value records = audit.list(0, 100)["records"];
  ASSERT_EQ(4u, records.size());
  EXPECT_EQ("vera", records[0]["user"]);
  EXPECT_EQ("denied", records[0]["outcome"]);
  EXPECT_EQ("cloudos.sets.prune", records[1]["method"]);  // not in the table: admin only
  EXPECT_EQ("denied", records[1]["outcome"]);
  json::Value ok = records[2];
  EXPECT_EQ("olga", ok["user"]);
  EXPECT_EQ("ok", ok["outcome"]);
  // The password parameter is replaced in the record, while other parameters are kept as sent.
  EXPECT_EQ("(not recorded)", ok["params"]["password"]);
  EXPECT_EQ("a", ok["params"]["vm"]);
}

// The block closes the first log before a second instance reads the same file. list(0, 1) returns
// one record but a total of 2, and the token value passed as a parameter never reaches the file.
TEST(Websvc_Audit_Test, records_survive_a_restart_newest_first) {
  Temp_Dir dir;
  {
    Websvc_Audit audit(dir.file("audit.log"));
    audit.record("admin", "cloudos.accounts.add_user", json::Object{{"name", "vera"}}, "ok", "");
    audit.record("admin", "cloudos.accounts.add_token", json::Object{{"token", "cos_secret"}}, "ok", "");
  }
  Websvc_Audit again(dir.file("audit.log"));
  again.open();
  json::Value page = again.list(0, 1);
  EXPECT_EQ(2u, page["total"].get<std::size_t>());
  EXPECT_EQ("cloudos.accounts.add_token", page["records"][0]["method"]);
  EXPECT_EQ(std::string::npos, read_file(dir.file("audit.log")).find("cos_secret"));
}

class Schedules_Test : public ::testing::Test {
 protected:
  // TZ is forced to UTC so the calendar slots below are computed in UTC; TearDown restores the old
  // value, or unsets TZ if there was none.
  void SetUp() override {
    const char* tz = ::getenv("TZ");
    saved_tz_ = tz != nullptr ? tz : "";
    had_tz_ = tz != nullptr;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_tz_) ::setenv("TZ", saved_tz_.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }
  // A base schedule with a name and one VM, overlaid with `extra` and then validated. update
  // replaces members, so `extra` can override name or vms.
  static json::Value schedule(const std::string& extra) {
    json::Value s = json::Value::parse(R"({"name": "n", "vms": [{"vm_id": "vm-1", "user_id": "u-1"}]})");
    s.update(json::Value::parse(extra));
    return Console_Schedules::checked(s);
  }
  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(Schedules_Test, slots_follow_the_calendar) {
  // 2024-01-10 is a Wednesday; 12:00:00 UTC.
  const std::int64_t noon = 1704888000;
  // noon is Wednesday 12:00. Daily 01:30 gives last = today 01:30 (noon - 10h30) and next =
  // tomorrow 01:30 (noon + 13h30). Weekly Monday/Friday 02:00 gives last = Monday (noon - 2d -
  // 10h) and next = Friday (noon + 2d - 10h = noon + 1d + 14h).
  struct Row {
    const char* schedule;
    std::int64_t last, next;
  } rows[] = {
      {R"({"kind": "daily", "time": "01:30"})", noon - 10 * 3600 - 1800, noon + 13 * 3600 + 1800},
      {R"({"kind": "daily", "time": "12:00"})", noon, noon + 86400},
      {R"({"kind": "weekly", "time": "02:00", "days": [1, 5]})", noon - 2 * 86400 - 10 * 3600,
       noon + 86400 + 14 * 3600},
      {R"({"kind": "weekly", "time": "23:00", "days": [3]})", noon - 7 * 86400 + 11 * 3600, noon + 11 * 3600},
      // Every 5 h from midnight UTC of 1970 (not of each day), 15 minutes past.
      {R"({"kind": "hourly", "every_hours": 5, "time": "00:15"})", noon - 4 * 3600 - 2700, noon + 900},
      {R"({"kind": "hourly", "every_hours": 1, "time": "00:00"})", noon, noon + 3600},
  };
  // A slot falling exactly on now counts as the last one, as the 12:00 daily row shows. For every
  // 5 hours: noon / 3600 = 473580, a multiple of 5, so the next slot is 12:15 (noon + 900) and the
  // last is 07:15 (noon - 4h45).
  for (const Row& row : rows) {
    json::Value s = schedule(row.schedule);
    EXPECT_EQ(row.last, Console_Schedules::last_slot(s, noon)) << row.schedule;
    EXPECT_EQ(row.next, Console_Schedules::next_slot(s, noon)) << row.schedule;
  }
}

// Each bad member gets its own message, and members the schedule does not know, such as "shell",
// are refused too.
TEST_F(Schedules_Test, refuses_schedules_that_cannot_run) {
  struct Row {
    const char* schedule;
    const char* message;
  } rows[] = {
      {R"({"kind": "monthly"})", "Invalid params: 'kind' must be daily, weekly or hourly."},
      {R"({"kind": "daily", "time": "24:00"})", "Invalid params: 'time' must be \"HH:MM\" (00:00 to 23:59)."},
      {R"({"kind": "weekly", "days": []})", "Invalid params: 'days' must list 1 to 7 days (0 = Sunday .. 6)."},
      {R"({"kind": "hourly", "every_hours": 0})", "Invalid params: 'every_hours' must be a whole number within 1..168."},
      {R"({"kind": "daily", "missed": "later"})", "Invalid params: 'missed' must be run_once or skip."},
      {R"({"kind": "daily", "vms": []})", "Invalid params: 'vms' must be an array of 1 to 64 VMs."},
      {R"({"kind": "daily", "name": "../x"})", "Invalid params: 'name' must be a plain name of 1 to 64 characters."},
      {R"({"kind": "daily", "shell": "rm"})", "Invalid params: unknown member 'shell'."},
  };
  for (const Row& row : rows) {
    try {
      schedule(row.schedule);
      ADD_FAILURE() << "not refused: " << row.schedule;
    } catch (const Console_Error& e) {
      EXPECT_EQ(row.message, std::string(e.what()));
    }
  }
}

// A run missed while the service was down: "run_once" tries it when the
// service is back, "skip" records that it skipped it. (Jobs are not set
// up here, so a try ends with the start's refusal, which is recorded.)
TEST_F(Schedules_Test, a_run_missed_in_downtime_follows_the_policy) {
  // Jobs are given only a directory, so the run_once attempt fails at the start and that refusal
  // becomes last_error. skip records its own message instead.
  Temp_Dir dir;
  Console_Jobs::Settings settings;
  settings.dir = dir.file("jobs");
  Console_Jobs jobs(settings);
  const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
  json::Value file = json::Object{{"schedules", json::Array()}};
  for (const char* missed : {"run_once", "skip"}) {
    json::Value s = schedule(std::string(R"({"kind": "hourly", "every_hours": 1, "time": "00:00", "missed": ")") +
                             missed + "\"}");
    s["name"] = missed;
    // A handled slot three days back leaves many hourly slots missed at `now`.
    s["state"] = json::Object{{"handled_slot", now - 3 * 86400}};  // last handled before the downtime
    file["schedules"].push_back(s);
  }
  std::ofstream(dir.file("schedules.json")) << file.dump();
  Console_Schedules schedules(jobs, dir.file("schedules.json"));
  ASSERT_TRUE(schedules.open());
  // One tick handles the missed runs; stopping before list() leaves nothing still running.
  schedules.tick(now);
  schedules.stop();
  // Listed in the order of the file: run_once first, then skip.
  json::Value listed = schedules.list()["schedules"];
  ASSERT_EQ(2u, listed.size());
  EXPECT_EQ("Jobs are not set up for the console: set websvc.jobs.template in the agent configuration.",
            listed[0]["last_error"]);
  EXPECT_EQ("skipped a run missed while the service was down", listed[1]["last_error"]);
  // Each missed slot is handled once: the file says so for the next start.
  json::Value kept = json::Value::parse(read_file(dir.file("schedules.json")));
  for (const json::Value& s : kept["schedules"]) {
    // handled_slot moves straight to the latest slot at or before now, so the next start finds
    // nothing missed.
    EXPECT_EQ(Console_Schedules::last_slot(s, now), s["state"]["handled_slot"].get<std::int64_t>());
  }
}

TEST(Websvc_Metrics_Test, label_values_are_escaped) {
  EXPECT_EQ("a\\\"b\\\\c\\nd", Websvc_Metrics::escaped("a\"b\\c\nd"));
}

}  // namespace
