// JSON-RPC messages, servant environments, servant set-up, the agent
// choice and the servant log lines: no process is started here.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "cloudos/servant/utils_servant.h"
#include "framework/agent/agent_config.h"
#include "framework/job/job_definition.h"
#include "framework/jsonrpc/json_rpc.h"
#include "framework/jsonrpc/json_rpc_channel.h"
#include "framework/servant/servant.h"
#include "framework/servant/servant_log.h"
#include "support/log_capture.h"

namespace {

// Compares are done on parsed JSON values, so member order and spacing in the expected text do not
// matter.
json::Value parse(const std::string& text) { return json::Value::parse(text); }

TEST(JSON_RPC, ParsesEachKindAndRefusesWhatIsNotJSONRPC) {
  // A row pairs raw message text with the kind it must parse to, or with the exact error text a
  // refusal must write; accepted rows leave the error empty.
  struct Row {
    const char* text;
    int kind;  // -1: refused
    const char* error;
  } rows[] = {
      {R"({"jsonrpc":"2.0","method":"cloudos.execute","params":{"a":1},"id":7})",
       JSON_RPC_Object::REQUEST, ""},
      {R"({"jsonrpc":"2.0","method":"m","id":"x"})", JSON_RPC_Object::REQUEST, ""},
      {R"({"jsonrpc":"2.0","result":{"code":0},"id":7})", JSON_RPC_Object::RESPONSE, ""},
      {R"({"jsonrpc":"2.0","result":null,"id":null})", JSON_RPC_Object::RESPONSE, ""},
      {R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"m","data":null},"id":7})",
       JSON_RPC_Object::ERROR, ""},
      {R"({"jsonrpc":"1.0","method":"m","id":1})", -1, "member 'jsonrpc' must be \"2.0\""},
      {R"({"method":"m","id":1})", -1, "member 'jsonrpc' must be \"2.0\""},
      {R"([1,2])", -1, "a JSON-RPC message must be an object"},
      {R"({"jsonrpc":"2.0","method":3,"id":1})", -1, "member 'method' must be a string"},
      {R"({"jsonrpc":"2.0","method":"m","id":{"a":1}})", -1,
       "member 'id' must be a number, a string or null"},
      {R"({"jsonrpc":"2.0","error":{"code":"x","message":"m"},"id":1})", -1,
       "member 'error' must hold an integer 'code' and a string 'message'"},
      {R"({"jsonrpc":"2.0","id":1})", -1, "a JSON-RPC message needs 'method', 'result' or 'error'"},
  };
  for (const Row& row : rows) {
    std::string error;
    // The parser is given an already parsed JSON value, so these rows test JSON-RPC structure
    // only, never JSON syntax.
    std::shared_ptr<JSON_RPC_Object> object = JSON_RPC_Object::parse(parse(row.text), &error);
    // Refused rows need a null object and an error string equal to the expected one, so rewording
    // a parser message breaks this test.
    if (row.kind < 0) {
      EXPECT_FALSE(object) << row.text;
      EXPECT_EQ(row.error, error) << row.text;
    } else {
      // ASSERT stops this row before the object is dereferenced, and prints the parser's error to
      // show why an accepted row was refused.
      ASSERT_TRUE(object) << row.text << ": " << error;
      EXPECT_EQ(row.kind, object->kind()) << row.text;
      // The JSON form reads back as the same message.
      EXPECT_EQ(parse(row.text), object->dump()) << row.text;
    }
  }
}

// An error built with an empty message must take the default text of its code, e.g. -32601 gives
// "Method not found".
TEST(JSON_RPC, ErrorsWithoutMessageTakeTheCodesDefaultText) {
  struct Row {
    int code;
    const char* message;
  } rows[] = {{-32700, "Parse error"},      {-32600, "Invalid Request"},
              {-32601, "Method not found"}, {-32602, "Invalid params"},
              {-32603, "Internal error"},   {-32000, "Server error"}};
  for (const Row& row : rows) {
    // Id 5 is arbitrary; the dump below must carry it together with the code, the default message
    // and a null "data" member.
    JSON_RPC_Error error(json::Value(5), row.code, "");
    EXPECT_EQ(row.message, error.message());
    // The expected message is spliced from the row's code and text, then parsed, so only the
    // content is compared.
    EXPECT_EQ(parse(std::string(R"({"jsonrpc":"2.0","id":5,"error":{"code":)") +
                    std::to_string(row.code) + R"(,"message":")" + row.message +
                    R"(","data":null}})"),
              error.dump());
  }
  // A message that is given is kept as it is, even for a code that has a default text.
  EXPECT_EQ("Invalid action.", JSON_RPC_Error(json::Value(), -32603, "Invalid action.").message());
}

// A channel that keeps what it sends.
class Recording_Channel : public JSON_RPC_Channel {
 public:
  // Keeps the dumped JSON of each message and counts it through count_sent_i, which the test reads
  // back with sent(); every send reports success with 0.
  int send(const JSON_RPC_Object& object) override {
    sent_values.push_back(object.dump());
    count_sent_i();
    return 0;
  }
  // Messages in the order sent, as JSON values, so tests can compare them structurally.
  std::vector<json::Value> sent_values;
};

TEST(JSON_RPC, ResponseCarriesTheRequestIdAndSendErrorTheGivenParts) {
  JSON_RPC_Request request("cloudos.execute", json::Object{{"action", "backup"}}, json::Value("t-1"));
  // The response is built from the request, which is how it gets id "t-1" without the test setting
  // it.
  JSON_RPC_Response response(request);
  response.result() = json::Object{{"code", 0}};
  Recording_Channel channel;
  channel.send(response);
  // send_error goes through the overridden send, so the error lands in sent_values[1] and counts
  // toward sent().
  channel.send_error(request.id(), -32602, "Invalid params: params type must be object.");
  // ASSERT guards the two index reads below.
  ASSERT_EQ(2, channel.sent());
  EXPECT_EQ(parse(R"({"jsonrpc":"2.0","id":"t-1","result":{"code":0}})"), channel.sent_values[0]);
  EXPECT_EQ(parse(R"({"jsonrpc":"2.0","id":"t-1","error":{"code":-32602,
                      "message":"Invalid params: params type must be object.","data":null}})"),
            channel.sent_values[1]);
}

// The process environment fixed here is what prepend_process_options_env falls back to when the
// options hold no override of their own.
TEST(Process_Options, PrependPutsTheDirectoryFirstAndRefusesUnsafeOnes) {
  ::setenv("CLOUDOS_TEST_PATH_VAR", "/usr/lib", 1);
  ::unsetenv("CLOUDOS_TEST_EMPTY_VAR");
  // Worked cases: no override and process value "/usr/lib" give "/opt/a/lib64:/usr/lib"; an
  // override "/x" is used in place of the process value; an unset variable gives the directory
  // alone.
  struct Row {
    const char* name;
    const char* preset;  // override already in the options, or null
    const char* dir;
    bool ok;
    // Value expected from options.getenv afterwards, or null; refused rows still read "/usr/lib",
    // so a refusal leaves the value as it was.
    const char* value;
  } rows[] = {
      {"CLOUDOS_TEST_EMPTY_VAR", nullptr, "/opt/a/lib64", true, "/opt/a/lib64"},
      {"CLOUDOS_TEST_PATH_VAR", nullptr, "/opt/a/lib64", true, "/opt/a/lib64:/usr/lib"},
      {"CLOUDOS_TEST_PATH_VAR", "/x", "/opt/a/lib64", true, "/opt/a/lib64:/x"},
      {"CLOUDOS_TEST_PATH_VAR", nullptr, "opt/a", false, "/usr/lib"},
      {"CLOUDOS_TEST_PATH_VAR", nullptr, "/opt/a:/tmp/evil", false, "/usr/lib"},
      {"CLOUDOS_TEST_PATH_VAR", nullptr, "", false, "/usr/lib"},
      {"", nullptr, "/opt/a", false, nullptr},
  };
  for (const Row& row : rows) {
    Process_Options options;
    if (row.preset != nullptr) options.setenv(row.name, row.preset);
    // errno is cleared first so that the EINVAL check below proves the refusal itself set it.
    errno = 0;
    EXPECT_EQ(row.ok, prepend_process_options_env(options, row.name, row.dir)) << row.dir;
    if (!row.ok) {
      EXPECT_EQ(EINVAL, errno) << row.dir;
    }
    const char* value = options.getenv(row.name);
    if (row.value == nullptr) {
      EXPECT_EQ(nullptr, value);
    } else {
      ASSERT_NE(nullptr, value) << row.dir;
      EXPECT_STREQ(row.value, value) << row.dir;
    }
  }
}

// Fixture that installs an agent config whose root_dir "/srv/lab" starts every path init_servant
// builds, and installs a default config again after each test so later tests do not inherit it.
class Servant_Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    Agent_Config config;
    config.root_dir = "/srv/lab";
    Agent_Config::install(config);
  }
  void TearDown() override { Agent_Config::install(Agent_Config()); }
};

TEST_F(Servant_Setup, InitServantPlacesTheLibraryDirectoryFirst) {
  Log_Capture log;
  Servant servant;
  // A flag is set before the call to show that init_servant clears the servant's flags; flags()
  // reads 0 afterwards.
  servant.set_flags(Servant::FLAG_SAME_PROCESS_GROUP);
  auto job_log = std::make_shared<Log_Capture>();
  // The version becomes a directory under the root, so "v7.3-2" gives ".../cloudos/v7.3-2/lib64"
  // as the expected path below.
  ASSERT_TRUE(cloudos::init_servant(servant, "web-1", job_log, "v7.3-2"));
  EXPECT_EQ("starter", servant.program());
  EXPECT_EQ("web-1", servant.name());
  EXPECT_EQ("/srv/lab/etc/opt/lumetra/quorvel3/cloudos/servant/cloudos/svc.conf", servant.conf_file());
  EXPECT_EQ(0u, servant.flags());
  EXPECT_EQ(job_log, servant.log_msg_callback());
  const char* path = servant.get_process_options().getenv("LD_LIBRARY_PATH");
  ASSERT_NE(nullptr, path);
  std::string expected = "/srv/lab/opt/lumetra/quorvel3/cloudos/v7.3-2/lib64";
  // Only the prefix is checked: the library directory must come first, and whatever the process
  // environment held may follow it.
  EXPECT_EQ(expected, std::string(path).substr(0, expected.size()));
  // init_servant logs the prepended directory at info level, tagged with the servant name.
  EXPECT_TRUE(log.has(LM_INFO, "Servant web-1: LD_LIBRARY_PATH=" + expected + "\n")) << log.dump();
}

TEST_F(Servant_Setup, InitServantRefusesAnEmptyOrUnsafeVersionBeforeTouchingTheServant) {
  struct Row {
    const char* version;
    const char* check;    // check failure condition, or null
    const char* message;  // LM_ERROR line, or null
  } rows[] = {
      {"", "lib_version is empty", nullptr},
      {"../../tmp", nullptr, "Servant web-1: refused library version '../../tmp', not a plain name.\n"},
      {"1.0/../..", nullptr, "Servant web-1: refused library version '1.0/../..', not a plain name.\n"},
      {"..", nullptr, "Servant web-1: refused library version '..', not a plain name.\n"},
  };
  for (const Row& row : rows) {
    Log_Capture log;
    Servant servant;
    // reset gives the servant known program and name values, so the checks below can prove a
    // refused version leaves them and the environment untouched.
    servant.reset("/bin/true", nullptr, nullptr, nullptr, "before");
    EXPECT_FALSE(cloudos::init_servant(servant, "web-1", nullptr, row.version)) << row.version;
    // An empty version shows up as one failed check rather than an error line; versions with path
    // parts such as ".." are logged at error level instead.
    if (row.check != nullptr) {
      EXPECT_EQ(1u, log.check_failures(row.check)) << log.dump();
    }
    if (row.message != nullptr) {
      EXPECT_TRUE(log.has(LM_ERROR, row.message)) << log.dump();
    }
    EXPECT_EQ("before", servant.name());
    EXPECT_EQ("/bin/true", servant.program());
    EXPECT_EQ(0u, servant.get_process_options().env().count("LD_LIBRARY_PATH"));
  }
}

TEST(Get_Real_Agent_Id, TakesTheOnlyAgentOrFails) {
  struct Row {
    std::set<std::string> agents;
    bool ok;
    const char* message;
  } rows[] = {
      {{"agent-1"}, true, nullptr},
      {{}, false, "Job job-1 has 0 agents, expected only one.\n"},
      {{"agent-1", "agent-2"}, false, "Job job-1 has 2 agents, expected only one.\n"},
  };
  for (const Row& row : rows) {
    Log_Capture log;
    Job_Definition definition;
    definition.id_ = "job-1";
    definition.agents_ = row.agents;
    // A sentinel value proves the out-parameter is written only on success.
    std::string agent = "unchanged";
    EXPECT_EQ(row.ok, cloudos::get_real_agent_id(definition, agent));
    // With exactly one agent its id is copied out; with zero or two agents the call fails and logs
    // the count it found.
    EXPECT_EQ(row.ok ? "agent-1" : "unchanged", agent);
    if (row.message != nullptr) {
      EXPECT_TRUE(log.has(LM_ERROR, row.message)) << log.dump();
    }
  }
}

TEST(Servant_Log, TaggedLinesKeepTheirLevelOthersAreInfo) {
  struct Row {
    const char* line;
    ACE_Log_Priority level;
    const char* text;
  } rows[] = {
      {"[LM_ERROR] Failed to open disk d1.", LM_ERROR, "Failed to open disk d1."},
      {"[LM_EMERGENCY] Unexpected error in a.cpp:3, x is NULL:", LM_EMERGENCY,
       "Unexpected error in a.cpp:3, x is NULL:"},
      {"[LM_DEBUG] ", LM_DEBUG, ""},
      {"plain text", LM_INFO, "plain text"},
      {"[LM_NOPE] text", LM_INFO, "[LM_NOPE] text"},
      {"[LM_ERROR]no space", LM_INFO, "[LM_ERROR]no space"},
  };
  // A line keeps its level only when it starts with a known priority name in brackets followed by
  // a space; otherwise the whole line, tag included, is info text, and an empty text after a valid
  // tag is allowed.
  for (const Row& row : rows) {
    std::string text;
    EXPECT_EQ(row.level, servant_log::parse_line(row.line, text)) << row.line;
    EXPECT_EQ(row.text, text) << row.line;
  }
  std::string text;
  // format_line and parse_line round-trip: a line written at warning level reads back as warning
  // with the same text.
  EXPECT_EQ(LM_WARNING, servant_log::parse_line(servant_log::format_line(LM_WARNING, "w"), text));
  EXPECT_EQ("w", text);
}

}  // namespace
