// `cloudosctl sets verify` against a chain written by the real image
// writer: a whole chain verifies; damage of each kind is found (full and
// sampled) and names the object; the damaged set and every set built on it
// are marked in the catalog, as the views hand the sets out, and a later
// whole verify of a repaired chain clears the marks. Objects are never
// removed by verify.
#include "framework/catalog/set_marks.h"
#include "stored/stored_fixture.h"

namespace stored_test {
namespace {

// One chain of vm-1: set-inc1 rewrites 128 K at 64 K of the full image, and set-inc2, built on
// set-inc1, rewrites 64 K at 600 K; each incremental stores only its changed blocks.
class Sets_Verify : public Stored_Fixture {
 protected:
  void SetUp() override {
    Stored_Fixture::SetUp();
    full_ = random_bytes(1024 * K, 1);
    inc1_ = full_;
    inc1_.replace(64 * K, 128 * K, random_bytes(128 * K, 2));
    inc2_ = inc1_;
    inc2_.replace(600 * K, 64 * K, random_bytes(64 * K, 3));
    // In every call here, the fourth field names the full set that heads the chain, and the number
    // after it is the set's time.
    add_set("vm-1", {"set-full", "FULL", "", "set-full", 100, {{0, 1024 * K}}, &full_});
    add_set("vm-1", {"set-inc1", "INCREMENTAL", "set-full", "set-full", 200, {{64 * K, 128 * K}}, &inc1_});
    add_set("vm-1", {"set-inc2", "INCREMENTAL", "set-inc1", "set-full", 300, {{600 * K, 64 * K}}, &inc2_});
  }

  // Always scopes to vm-1 of HOST; callers append --set-uuid or --sample.
  Outcome verify(std::vector<std::string> more) {
    std::vector<std::string> args{"--host-id", HOST, "--vm-id", "vm-1"};
    args.insert(args.end(), more.begin(), more.end());
    return sets("verify", args);
  }

  // Reads the damaged mark that the catalog view hands out for the set; an empty string means the
  // set is not marked.
  std::string damaged_by(const std::string& set) { return Set_Marks::of(view("vm-1")[set]).damaged_by; }

  std::string full_, inc1_, inc2_;
};

// Verifying set-inc2 walks its whole chain; with no --sample the mode is recorded as full, on
// set-inc2's catalog row.
TEST_F(Sets_Verify, AWholeChainVerifiesAndTheOutcomeIsRecorded) {
  Outcome r = verify({"--set-uuid", "set-inc2"});
  ASSERT_EQ(0, r.status) << r.err;
  json::Value out = r.json();
  EXPECT_EQ("ok", out["outcome"]);
  ASSERT_EQ(1u, out["sets"].size());
  EXPECT_EQ((json::Value{"set-full", "set-inc1", "set-inc2"}), out["sets"][0]["chain"]);
  json::Value recorded = view("vm-1")["set-inc2"]["catalog_state"]["verify"];
  EXPECT_EQ("ok", recorded["outcome"]);
  EXPECT_EQ("full", recorded["mode"]);
  EXPECT_EQ(json::Value::array(), recorded["bad_objects"]);
  // `sets list` shows it.
  Outcome list = run({"list", "--config", config_, "--resource-uuid", RESOURCE, "--host-id", HOST, "--vm-id", "vm-1"});
  ASSERT_EQ(0, list.status) << list.err;
  EXPECT_EQ("ok", list.json()["sets"][0]["verify"]["outcome"]);
  EXPECT_EQ("usable", list.json()["sets"][0]["state"]);
}

// Each row damages set-inc1's first object, so two sets count as damaged: set-inc1 and set-inc2,
// which builds on it; set-full stays ok.
TEST_F(Sets_Verify, DamageIsFoundNamedAndMarkedOnTheSetAndItsDependents) {
  struct Row {
    std::string name;
    std::vector<std::string> options;
    std::function<void(const std::string& file)> damage;  // of set-inc1's first object
    std::string why;
  } rows[] = {
      {"a flipped payload byte, full", {},
       [](const std::string& f) {
         std::string b = read_file(f);
         // A byte in the middle of the object lies in a record's payload, so only the data
         // checksum notices it.
         b[b.size() / 2] ^= 0x10;
         write_file(f, b);
       },
       "data checksum mismatch"},
      {"a damaged record header, sampled", {"--sample", "1"},
       [](const std::string& f) {
         std::string b = read_file(f);
         b[136 + 9] ^= 0x01;  // the first record's offset, after the superblock
         write_file(f, b);
       },
       "image object is damaged: record 1"},
      {"no end record, sampled", {"--sample", "1"},
       [](const std::string& f) {
         std::string b = read_file(f);
         // Dropping the last 32 bytes removes exactly the end record, the same size
         // chain_record_bytes subtracts in the NBD test.
         write_file(f, b.substr(0, b.size() - 32));
       },
       "image object is truncated: no end record"},
      {"a missing object", {}, [](const std::string& f) { std::filesystem::remove(f); }, "host-1/vm-1/inst"},
      {"another set's object under its name", {},
       [this](const std::string& f) { std::filesystem::copy_file(object_file("vm-1", "set-inc2", 0), f,
                                                                 std::filesystem::copy_options::overwrite_existing); },
       "the superblock names set set-inc2, the catalog set set-inc1"},
  };
  const std::string file = object_file("vm-1", "set-inc1", 0);
  // The good bytes are kept so each row can repair the object, leaving the next row a whole chain.
  const std::string good = read_file(file);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.damage(file);
    Outcome r = verify(row.options);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("verify found 2 damaged set(s)")) << r.err;
    json::Value out = r.json();
    EXPECT_EQ("damaged", out["outcome"]);
    // Each set's chain: the full set is whole, both incrementals are not.
    std::map<std::string, json::Value> by_set;
    for (const json::Value& s : out["sets"]) by_set[s["set_uuid"]] = s;
    EXPECT_EQ("ok", by_set["set-full"]["outcome"]);
    EXPECT_EQ("damaged", by_set["set-inc2"]["outcome"]);
    ASSERT_EQ(1u, by_set["set-inc2"]["bad_objects"].size());
    // The bad object is reported under set-inc2's chain, but is named by the set that owns it,
    // set-inc1.
    json::Value bad = by_set["set-inc2"]["bad_objects"][0];
    EXPECT_EQ("set-inc1", bad["set_uuid"]);
    EXPECT_EQ("host-1" + object_path("vm-1", "set-inc1", 0), bad["name"]);
    EXPECT_NE(std::string::npos, bad["why"].get<std::string>().find(row.why)) << bad["why"];
    EXPECT_EQ("", damaged_by("set-full"));
    // Both the damaged set and its dependent name set-inc1 as the source of the damage.
    EXPECT_EQ("set-inc1", damaged_by("set-inc1"));
    EXPECT_EQ("set-inc1", damaged_by("set-inc2"));
    // The missing-object row deletes the file itself, so the check that verify left the file in
    // place is skipped for it.
    if (row.name != "a missing object") EXPECT_TRUE(std::filesystem::exists(file)) << "verify removed the object";
    // Repaired, a whole verify clears the marks; a sampled one would not.
    write_file(file, good);
    // A sampled verify passes on the repaired chain but leaves the marks; only the whole verify
    // below clears them.
    EXPECT_EQ(0, verify({"--sample", "50"}).status);
    EXPECT_EQ("set-inc1", damaged_by("set-inc2"));
    EXPECT_EQ(0, verify({}).status);
    EXPECT_EQ("", damaged_by("set-inc1"));
    EXPECT_EQ("", damaged_by("set-inc2"));
  }
}

// The orphan's base is absent, so the chain cannot be built; the mark falls on the orphan itself
// and not on the healthy chain.
TEST_F(Sets_Verify, ABrokenLinkMarksTheSetThatCannotBeBuilt) {
  // An incremental set whose base is not in the catalog.
  add_set("vm-1", {"set-orphan", "INCREMENTAL", "set-gone", "set-full", 400, {{0, 4 * K}}, &inc2_});
  Outcome r = verify({"--set-uuid", "set-orphan"});
  EXPECT_EQ(1, r.status);
  json::Value s = r.json()["sets"][0];
  EXPECT_EQ("base set set-gone of set set-orphan is not in the catalog", s["chain_problem"]);
  EXPECT_EQ("set-orphan", damaged_by("set-orphan"));
  EXPECT_EQ("", damaged_by("set-inc2"));
}

// With neither --host-id nor --vm-id, every VM of the source is verified, including vm-2's lone
// full set.
TEST_F(Sets_Verify, EverySourceVMIsVerifiedWithoutNamingOne) {
  std::string other = random_bytes(256 * K, 9);
  add_set("vm-2", {"set-b", "FULL", "", "set-b", 100, {{0, 256 * K}}, &other}, 256);
  Outcome r = sets("verify", {"--progress"});
  ASSERT_EQ(0, r.status) << r.err;
  std::set<std::string> vms;
  const json::Value out = r.json();
  for (const json::Value& s : out["sets"]) vms.insert(s["vm_id"].get<std::string>());
  EXPECT_EQ((std::set<std::string>{"vm-1", "vm-2"}), vms);
  // Progress goes to stderr as JSON lines carrying objects_done, so stdout stays a single result.
  EXPECT_NE(std::string::npos, r.err.find("\"objects_done\"")) << "progress lines on stderr";
}

// Exit status 2 means the options were refused: a zero sample, --host-id without --vm-id, or
// --set-uuid without a VM. Status 1 is for a set that the VM does not have.
TEST_F(Sets_Verify, UsageErrors) {
  EXPECT_EQ(2, sets("verify", {"--sample", "0"}).status);
  EXPECT_EQ(2, sets("verify", {"--host-id", HOST}).status);
  EXPECT_EQ(2, sets("verify", {"--set-uuid", "set-full"}).status);
  Outcome r = verify({"--set-uuid", "set-none"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("no set set-none of VM vm-1")) << r.err;
}

}  // namespace
}  // namespace stored_test
