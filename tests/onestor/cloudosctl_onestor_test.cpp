// The built cloudosctl's onestor commands against an in-process simulator:
// JSON out, the keyring's key masked, one error line and status 1 on
// failure, 2 on usage errors, and the password never taken from argv.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "onestor/onestor_fixture.h"
#include "support/program_run.h"

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// gtest builds a new fixture for every test, so each test talks to its own simulator and sees only
// the sessions it made.
class Cloudosctl_OneStor : public ::testing::Test {
 protected:
  // A port of zero or less means the simulator is not listening; an ASSERT failure in SetUp skips
  // the test body.
  void SetUp() override { ASSERT_GT(sim_.port, 0); }

  // cloudosctl onestor --host 127.0.0.1 --port <sim> --user <user> <args>,
  // with ONESTOR_PASSWORD=<password> ("" leaves it unset).
  Outcome run(const std::string& user, const std::string& password, const std::vector<std::string>& args) {
    Program_Run run;
    run.program = CLOUDOSCTL_BINARY;
    // The operation comes first, as in every group.
    auto rest = args.begin();
    run.args = {"onestor"};
    if (rest != args.end() && rest->compare(0, 2, "--") != 0) run.args.push_back(*rest++);
    for (const char* option : {"--host", "127.0.0.1", "--port"}) run.args.push_back(option);
    run.args.push_back(std::to_string(sim_.port));
    run.args.push_back("--user");
    run.args.push_back(user);
    run.args.insert(run.args.end(), rest, args.end());
    // Unsetting the variable, rather than passing an empty value, keeps a password from the test
    // runner's own environment out of the "no password" case.
    if (password.empty()) {
      run.unset.push_back("ONESTOR_PASSWORD");
    } else {
      run.env["ONESTOR_PASSWORD"] = password;
    }
    Program_Result result = run_program(run);
    Outcome r;
    r.status = result.exit_code();
    r.out = result.out;
    r.err = result.err;
    return r;
  }

  onestor_test::Sim sim_;
};

TEST_F(Cloudosctl_OneStor, LoginVersionAndMaskedConfiguration) {
  Outcome login = run("admin", "s3cret", {"login"});
  ASSERT_EQ(0, login.status) << login.err;
  EXPECT_EQ(true, json::Value::parse(login.out)["accepted"]);

  Outcome version = run("admin", "s3cret", {"version", "--cluster", "stor-1"});
  ASSERT_EQ(0, version.status) << version.err;
  EXPECT_EQ(json::Value::parse(R"({"cluster":"stor-1","version":"7.1"})"), json::Value::parse(version.out));

  Outcome config = run("admin", "s3cret", {"config", "--cluster", "stor-1"});
  ASSERT_EQ(0, config.status) << config.err;
  json::Value v = json::Value::parse(config.out);
  EXPECT_EQ(onestor_test::ceph_conf(), v["conf"]);
  // Without --show-key, the key is replaced by six asterisks while the rest of the keyring is
  // kept.
  EXPECT_EQ("[client.admin]\n\tkey = ******", v["keyring"]);

  Outcome shown = run("admin", "s3cret", {"config", "--cluster", "stor-1", "--show-key"});
  ASSERT_EQ(0, shown.status);
  EXPECT_EQ(onestor_test::keyring(), json::Value::parse(shown.out)["keyring"]);
}

TEST_F(Cloudosctl_OneStor, FailuresAndUsage) {
  struct Row {
    const char* name;
    std::string user, password;
    std::vector<std::string> args;
    int status;
    std::string err_part;
  };
  // An empty err_part always passes the stderr check, since find("") returns 0, so such rows test
  // only the status.
  const std::vector<Row> rows = {
      {"refused login", "admin", "wrong", {"login"}, 1, ""},
      {"refused login before version", "admin", "wrong", {"version", "--cluster", "stor-1"}, 1,
       "cloudosctl: HTTP POST"},
      {"unknown cluster", "admin", "s3cret", {"version", "--cluster", "stor-9"}, 1, "response status (404)"},
      {"no password", "admin", "", {"login"}, 1,
       "cloudosctl: no password: set ONESTOR_PASSWORD or give --password-file\n"},
      {"no cluster", "admin", "s3cret", {"version"}, 2, "--cluster are required"},
      {"unknown operation", "admin", "s3cret", {"logout"}, 2, "unknown operation 'logout'"},
      {"password on the command line", "admin", "s3cret", {"login", "--password", "s3cret"}, 2, "--password"},
  };
  for (const Row& row : rows) {
    Outcome r = run(row.user, row.password, row.args);
    EXPECT_EQ(row.status, r.status) << row.name << ": " << r.err;
    EXPECT_NE(std::string::npos, r.err.find(row.err_part)) << row.name << ": " << r.err;
  }
  // A refused login still exits 1, but it prints the server's JSON reply on stdout, errorcode
  // included.
  Outcome refused = run("locked", "pw", {"login"});
  EXPECT_EQ(1, refused.status);
  EXPECT_EQ("USER_LOCKED", json::Value::parse(refused.out)["errorcode"]);
}

}  // namespace
