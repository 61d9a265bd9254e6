// `cloudosctl sets prune` against real chains: the dry run says what is
// kept (by which rule) and what goes and changes nothing; a run removes the
// objects and rows of what goes and nothing else; a run cut short at any
// point of its removal (the states it leaves are made here step by step)
// and run again ends as a whole run does; a protected set stays.
#include "stored/stored_fixture.h"

namespace stored_test {
namespace {

class Sets_Prune : public Stored_Fixture {
 protected:
  void SetUp() override {
    Stored_Fixture::SetUp();
    image_ = random_bytes(256 * K, 1);
    ASSERT_EQ(0, sets("policy", {"--set", "{\"keep_last\": 1}"}).status);
    chain("vm-1");
  }

  // Two chains of VM `vm`: F1 <- I1, then F2 <- I2 <- I3 (set uuids "vm-F1", ...).
  void chain(const std::string& vm) {
    auto id = [&](const char* s) { return vm + "-" + s; };
    add_set(vm, New_Set{id("F1"), "FULL", "", id("F1"), 100, {{0, 256 * K}}, &image_}, 256);
    add_set(vm, New_Set{id("I1"), "INCREMENTAL", id("F1"), id("F1"), 200, {{0, 64 * K}, {128 * K, 64 * K}}, &image_}, 256);
    add_set(vm, New_Set{id("F2"), "FULL", "", id("F2"), 300, {{0, 256 * K}}, &image_}, 256);
    add_set(vm, New_Set{id("I2"), "INCREMENTAL", id("F2"), id("F2"), 400, {{0, 64 * K}}, &image_}, 256);
    add_set(vm, New_Set{id("I3"), "INCREMENTAL", id("I2"), id("F2"), 500, {{64 * K, 64 * K}}, &image_}, 256);
  }

  Outcome prune(const std::string& vm = "vm-1", std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--host-id", HOST, "--vm-id", vm};
    args.insert(args.end(), more.begin(), more.end());
    return sets("prune", args);
  }

  // The sets of `vm` in the catalog, and those with objects in the pool
  // (without the VM's prefix).
  std::set<std::string> rows(const std::string& vm = "vm-1") {
    std::set<std::string> out;
    for (const auto& kv : view(vm)) out.insert(kv.first.substr(vm.size() + 1));
    return out;
  }
  std::set<std::string> with_objects(const std::string& vm = "vm-1") {
    std::set<std::string> out;
    for (const char* s : {"F1", "I1", "F2", "I2", "I3"}) {
      if (std::filesystem::exists(object_file(vm, vm + "-" + s, 0))) out.insert(s);
    }
    return out;
  }

  std::string image_;
};

TEST_F(Sets_Prune, TheDryRunSaysWhyAndChangesNothing) {
  Outcome r = prune("vm-1", {"--dry-run"});
  ASSERT_EQ(0, r.status) << r.err;
  json::Value vm = r.json()["vms"][0];
  std::map<std::string, json::Value> kept, goes;
  for (const json::Value& s : vm["kept"]) kept[s["set_uuid"].get<std::string>().substr(5)] = s["reasons"];
  for (const json::Value& s : vm["goes"]) goes[s["set_uuid"].get<std::string>().substr(5)] = s["reasons"];
  EXPECT_EQ((json::Value{"keep_last 1"}), kept["I3"]);
  EXPECT_EQ((json::Value{"base of kept set vm-1-I3"}), kept["I2"]);
  EXPECT_EQ((json::Value{"base of kept set vm-1-I2"}), kept["F2"]);
  EXPECT_EQ(3u, kept.size());
  EXPECT_EQ(2u, goes.size());
  EXPECT_EQ((json::Value{"no rule keeps it"}), goes["F1"]);
  EXPECT_EQ((std::set<std::string>{"F1", "I1", "F2", "I2", "I3"}), rows());
  EXPECT_EQ((std::set<std::string>{"F1", "I1", "F2", "I2", "I3"}), with_objects());
}

TEST_F(Sets_Prune, ARunRemovesWhatGoesAndACutShortRunIsFinishedByTheNext) {
  const std::set<std::string> left{"F2", "I2", "I3"};
  // Each row's VM is left as a run killed at that point leaves it.
  struct Row {
    std::string vm;
    int marked;          // sets marked deleting (of F1, I1)
    int objects_gone;    // of I1's two objects
    bool row_gone;       // I1's row
  } cases[] = {
      {"vm-1", 0, 0, false},  // not cut short
      {"vm-marks", 2, 0, false},
      {"vm-object", 2, 1, false},
      {"vm-objects", 2, 2, false},
      {"vm-row", 2, 2, true},
  };
  for (const Row& row : cases) {
    SCOPED_TRACE(row.vm);
    if (row.vm != "vm-1") chain(row.vm);
    const std::string f1 = row.vm + "-F1", i1 = row.vm + "-I1";
    if (row.marked > 0) {
      ASSERT_TRUE(db_mark(f1) && db_mark(i1));
      // No restore and no backup takes a set on its way out.
      EXPECT_EQ("deleting", view(row.vm)[f1]["catalog_state"]["state"]);
    }
    for (int c = 0; c < row.objects_gone; ++c) std::filesystem::remove(object_file(row.vm, i1, c));
    if (row.row_gone) {
      std::string error;
      ASSERT_EQ(Backupd_DB::MARK_DONE, db_.remove_set(i1, error)) << error;
    }
    Outcome r = prune(row.vm);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(left, rows(row.vm));
    EXPECT_EQ(left, with_objects(row.vm));
    EXPECT_FALSE(std::filesystem::exists(object_file(row.vm, i1, 1)));
    // Run again: nothing more goes.
    Outcome again = prune(row.vm);
    ASSERT_EQ(0, again.status) << again.err;
    EXPECT_EQ(0u, again.json()["vms"][0]["removed"].size());
    EXPECT_EQ(left, rows(row.vm));
  }
}

TEST_F(Sets_Prune, AProtectedSetStaysWithItsChain) {
  ASSERT_EQ(0, run({"protect", "--config", config_, "--set-uuid", "vm-1-I1"}).status);
  Outcome r = prune();
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ((std::set<std::string>{"F1", "I1", "F2", "I2", "I3"}), rows());
  ASSERT_EQ(0, run({"unprotect", "--config", config_, "--set-uuid", "vm-1-I1"}).status);
  ASSERT_EQ(0, prune().status);
  EXPECT_EQ((std::set<std::string>{"F2", "I2", "I3"}), rows());
}

TEST_F(Sets_Prune, ASourceWithoutAPolicyIsRefused) {
  Outcome r = run({"prune", "--config", config_, "--resource-uuid", "src-none"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("source src-none has no retention policy")) << r.err;
  Outcome bad = sets("policy", {"--set", "{\"keep_last\": 0}"});
  EXPECT_EQ(2, bad.status);
  EXPECT_NE(std::string::npos, bad.err.find("the policy keeps nothing")) << bad.err;
}

}  // namespace
}  // namespace stored_test
