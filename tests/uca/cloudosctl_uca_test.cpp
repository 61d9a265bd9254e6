// The built cloudosctl binary against an in-process simulator: results as
// JSON on stdout, one error line on stderr with exit status 1, usage errors
// with 2, and a help text for every operation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/program_run.h"
#include "tests/uca/sim_fixture.h"

namespace {

using namespace uca_test;

// Exit status and both output streams of one run; status stays -1 unless run() fills it in from
// the program result.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class Cloudosctl_Uca : public Sim_Test {
 protected:
  // cloudosctl uca --host 127.0.0.1 --port <sim> <args...>
  Outcome run(const std::vector<std::string>& args) {
    // Every run starts with the uca group and the simulator's address, so the per-test arguments
    // begin with the operation name, and any --help or unknown flag comes after it.
    Program_Run run;
    run.program = CLOUDOSCTL_BINARY;
    run.args = {"uca", "--host", "127.0.0.1", "--port", std::to_string(server().port())};
    run.args.insert(run.args.end(), args.begin(), args.end());
    Program_Result result = run_program(run);
    Outcome r;
    r.status = result.exit_code();
    r.out = result.out;
    r.err = result.err;
    return r;
  }
};

TEST_F(Cloudosctl_Uca, Ping) {
  Outcome r = run({"ping"});
  EXPECT_EQ(0, r.status) << r.err;
  // Both sides are parsed, so the comparison ignores the spacing and key order of the printed
  // JSON.
  EXPECT_EQ(parse(R"({"ping":"pong"})"), parse(r.out));
  EXPECT_EQ("", r.err);
}

TEST_F(Cloudosctl_Uca, VmsWithQuery) {
  Outcome r = run({"vms", "--host-id", "h-1", "--query", "web"});
  ASSERT_EQ(0, r.status) << r.err;
  json::Value result = parse(r.out);
  EXPECT_EQ(1u, result["total"]);
  ASSERT_EQ(1u, result["rows"].size());
  EXPECT_EQ("i-1", result["rows"][0]["instance_id"]);
  // The query string holds hostId and the default paging current=1 and size=20. The --query value
  // web does not appear in it, yet one row with i-1 comes back.
  EXPECT_EQ("hostId=h-1&current=1&size=20", sent().at(0).query);
}

TEST_F(Cloudosctl_Uca, PowerPrintsTheRequestIdSent) {
  Outcome r = run({"power", "stop", "--instance-id", "i-1", "--user-id", "u-1"});
  ASSERT_EQ(0, r.status) << r.err;
  auto req = sent().at(0);
  ASSERT_NE(nullptr, req.header("X-Request-Id"));
  // The id the tool printed must equal the X-Request-Id header it sent, so the printed id is one
  // the server can be asked about.
  EXPECT_EQ(json::Value(*req.header("X-Request-Id")), parse(r.out)["request_id"]);
  EXPECT_EQ("stop", parse(req.body)["i-1"]["Properties"]["Action"]);

  // The same id is fed to delivery, whose reply names i-1 as the master resource.
  Outcome d = run({"delivery", "--request-id", *req.header("X-Request-Id")});
  ASSERT_EQ(0, d.status) << d.err;
  EXPECT_EQ("i-1", parse(d.out)["master_resource_id"]);
}

TEST_F(Cloudosctl_Uca, FailureIsOneLineAndStatusOne) {
  Outcome r = run({"vm", "--instance-id", "nope", "--user-id", "u-1"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  ASSERT_FALSE(r.err.empty());
  // The first newline is the last character, so stderr is exactly one line ending in a newline.
  EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << r.err;
  EXPECT_EQ(0u, r.err.find("cloudosctl: uca vm failed: ")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Failed to get the information of VM nope")) << r.err;

  // A reply that does not acknowledge the delete: the client refuses
  // silently, the tool still says why.
  fault("/uca/center/v2.0/operation/release", 200,
        R"({"Status":"Success","Message":"请求已拒绝","Detail":""})");
  // The reply's Status is Success, yet the exit status is 1. The whole stderr line is fixed text
  // and carries nothing from the reply's Message.
  Outcome d = run({"delete-snapshot", "--snapshot-id", "snap-1", "--user-id", "u-1"});
  EXPECT_EQ(1, d.status);
  EXPECT_EQ("cloudosctl: uca delete-snapshot failed: the server's reply did not confirm the operation\n", d.err);

  // An HTTP 500 on the ping path also gives status 1 and one line with the same prefix.
  fault("/uca/compute/v3.0/application/ping", 500, "{}");
  Outcome p = run({"ping"});
  EXPECT_EQ(1, p.status);
  EXPECT_EQ(0u, p.err.find("cloudosctl: uca ping failed: ")) << p.err;
  EXPECT_EQ(p.err.size() - 1, p.err.find('\n')) << p.err;
}

// The parser rejects four cases: vms with no options, power with the reboot action, an unknown
// operation, and an unknown flag on ping.
TEST_F(Cloudosctl_Uca, UsageErrorsAreStatusTwo) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"vms"}, {"power", "reboot", "--instance-id", "i", "--user-id", "u"},
                                             {"no-such-operation"}, {"ping", "--unknown"}}) {
    Outcome r = run(args);
    EXPECT_EQ(2, r.status) << args[0] << r.err;
    EXPECT_EQ("", r.out);
  }
  // No request reached the simulator, so usage errors are caught before any request is sent.
  EXPECT_TRUE(sent().empty());
}

TEST_F(Cloudosctl_Uca, EveryOperationHasHelp) {
  for (const char* op : {"ping", "zones", "clusters", "hosts", "vms", "storages", "host", "vm", "disk",
                         "snapshot", "storage", "snapshots", "create-snapshot", "release-snapshot",
                         "delete-snapshot", "power", "delivery", "decrypt"}) {
    Outcome r = run({op, "--help"});
    EXPECT_EQ(0, r.status) << op;
    // find returning 0 means the usage line is the very start of stdout.
    EXPECT_EQ(0u, r.out.find(std::string("usage: cloudosctl uca --host H --port P ") + op)) << r.out;
  }
  // Help output is built locally and sends nothing.
  EXPECT_TRUE(sent().empty());
}

TEST_F(Cloudosctl_Uca, DecryptShowsPlainTextOnlyWhenAsked) {
  Outcome hidden = run({"decrypt", "--password", "ENC-1"});
  ASSERT_EQ(0, hidden.status) << hidden.err;
  // Without --reveal the plain text is withheld and only its length is printed: plain-1 has 7
  // characters.
  EXPECT_EQ(std::string::npos, hidden.out.find("plain-1"));
  EXPECT_EQ(7, parse(hidden.out)["length"]);
  Outcome shown = run({"decrypt", "--password", "ENC-1", "--reveal"});
  ASSERT_EQ(0, shown.status) << shown.err;
  EXPECT_EQ("plain-1", parse(shown.out)["password"]);
}

}  // namespace
