// The plug-in's exports, its job-definition parsers and its job creator.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include <yajl/yajl_gen.h>

#include "cloudos/job/exports.h"
#include "cloudos/job/job_creator.h"
#include "cloudos/job/json_job_parameters.h"
#include "framework/job/parse_job_source.h"
#include "servant/process_fixture.h"
#include "support/log_capture.h"

namespace {

using Parser_Factory = Object_Creator_T<YAJL_Handler>* (*)(Gobble_Function*);

// The parameter object a creator's parser builds from `text`, or null.
std::shared_ptr<cloudos::JSON_Job_Parameters> parse_with(Parser_Factory factory,
                                                         const std::string& text,
                                                         std::string* error = nullptr) {
  // The factory writes its own destroyer into `gobble`.
  Gobble_Function gobble = nullptr;
  Object_Creator_T<YAJL_Handler>* creator = factory(&gobble);
  // The creator builds one parser; the text is fed to it, and yajl's reason is kept whether or not
  // parsing succeeds.
  YAJL_Handler* parser = creator->create();
  std::string why;
  bool ok = yajl_parse_text(*parser, text, why);
  if (error != nullptr) *error = why;
  // A job source is taken only when parsing succeeded.
  Job_Source_Ptr built = ok ? parser->job_source() : nullptr;
  // The parser is destroyed through its creator first, and then the creator through the destroyer
  // the factory gave.
  creator->destroy(parser);
  gobble(creator);
  // The result is null when parsing failed or when the source is not a JSON_Job_Parameters.
  return std::dynamic_pointer_cast<cloudos::JSON_Job_Parameters>(built);
}

// Only string members named id and name at the top level are taken. Nested ones, non-string values
// and members of a top-level array are ignored, and of duplicate keys the last one wins
// ("second"). The whole document is kept as value() in every case.
TEST(Parsers, SourceParsersTakeOnlyTopLevelIdAndName) {
  struct Row {
    const char* text;
    const char* id;
    const char* name;
  } rows[] = {
      {R"({"id":"a","name":"b","entries":[]})", "a", "b"},
      {R"({"entries":[{"id":"x","name":"y"}],"meta":{"id":"z","name":"w"}})", "", ""},
      {R"({"meta":{"id":"z"},"id":"a"})", "a", ""},
      {R"({"id":7,"name":["b"]})", "", ""},
      {R"(["id","a","name","b"])", "", ""},
      {R"({"list":["id","x"],"name":"n"})", "", "n"},
      {R"({"id":"first","id2":"x","name":"n","id":"second"})", "second", "n"},
  };
  // The backup and the restore source parsers are held to the same table.
  for (Parser_Factory factory : {_make_CloudOS_Backup_Source_Parser_Creator,
                                 _make_CloudOS_Restore_Source_Parser_Creator}) {
    for (const Row& row : rows) {
      auto params = parse_with(factory, row.text);
      ASSERT_TRUE(params) << row.text;
      EXPECT_EQ(row.id, params->id()) << row.text;
      EXPECT_EQ(row.name, params->name()) << row.text;
      EXPECT_EQ(json::Value::parse(row.text), params->value()) << row.text;
    }
  }
}

// Options parsers keep the document but take neither id nor name from it.
TEST(Parsers, OptionsParsersKeepTheDocumentOnly) {
  for (Parser_Factory factory : {_make_CloudOS_Backup_Options_Parser_Creator,
                                 _make_CloudOS_Restore_Options_Parser_Creator}) {
    auto params = parse_with(factory, R"({"id":"a","name":"b","compression":"ZSTD"})");
    ASSERT_TRUE(params);
    EXPECT_EQ("", params->id());
    EXPECT_EQ("", params->name());
    EXPECT_EQ("ZSTD", params->value()["compression"]);
  }
}

// uint64 max stays unsigned, and INT64_MIN stays a signed integer. 1.5e3 reads as 1500.0, and one
// past uint64 max becomes a float. 1e400 is accepted without failing the parse.
TEST(Parsers, NumbersKeepTheirKindAndRange) {
  auto params = parse_with(_make_CloudOS_Backup_Options_Parser_Creator,
                           R"({"max":18446744073709551615,"neg":-9223372036854775808,
                               "real":1.5e3,"huge":1e400,"over":18446744073709551616,"t":true,"n":null})");
  ASSERT_TRUE(params);
  const json::Value& v = params->value();
  EXPECT_TRUE(v["max"].is_number_unsigned());
  EXPECT_EQ(18446744073709551615ull, v["max"].get<std::uint64_t>());
  EXPECT_TRUE(v["neg"].is_number_integer());
  EXPECT_EQ(INT64_MIN, v["neg"].get<std::int64_t>());
  EXPECT_DOUBLE_EQ(1500.0, v["real"].get<double>());
  EXPECT_TRUE(v["over"].is_number_float());
  EXPECT_EQ(true, v["t"]);
  EXPECT_TRUE(v["n"].is_null());
}

// A trailing comma is refused. The reason comes from yajl and is kept to a single line.
TEST(Parsers, MalformedTextIsRefusedWithYajlsReason) {
  std::string error;
  EXPECT_FALSE(parse_with(_make_CloudOS_Backup_Source_Parser_Creator, R"({"id": "a",})", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(std::string::npos, error.find('\n')) << error;
}

// generate() writes the document back through yajl. The output parses equal to the input,
// including nested arrays, mixed values and uint64 max.
TEST(Parsers, GenerateWritesTheDocumentBack) {
  const char* text = R"({"entries":[{"instance_id":"vm-1","type":"VirtualMachine"}],"id":"s","n":[1,-2,3.5,true,null,18446744073709551615]})";
  auto params = parse_with(_make_CloudOS_Backup_Source_Parser_Creator, text);
  ASSERT_TRUE(params);
  yajl_gen gen = yajl_gen_alloc(nullptr);
  ASSERT_TRUE(params->generate(gen));
  const unsigned char* buf = nullptr;
  size_t len = 0;
  yajl_gen_get_buf(gen, &buf, &len);
  EXPECT_EQ(json::Value::parse(text), json::Value::parse(std::string(reinterpret_cast<const char*>(buf), len)));
  yajl_gen_free(gen);
}

// parse_job_source runs a creator's parser over a json::Value. The creator is owned by a
// unique_ptr whose deleter is the matching _gobble_ export.
TEST(Parsers, ParseJobSourceFeedsADefinitionDocument) {
  Gobble_Function gobble = nullptr;
  std::unique_ptr<Object_Creator_T<YAJL_Handler>, Gobble_Function> creator(
      _make_CloudOS_Restore_Source_Parser_Creator(&gobble), _gobble_CloudOS_Restore_Source_Parser_Creator);
  Job_Source_Ptr source;
  std::string error;
  ASSERT_TRUE(parse_job_source(*creator, json::Value::parse(R"({"id":"src-1","name":"web","entries":[]})"),
                               source, error));
  EXPECT_EQ("src-1", source->id());
  EXPECT_EQ("web", source->name());
}

// Each _make_ export writes its matching _gobble_ into the address it is given. The object must be
// freeable both through that pointer and through the export called directly, and the destroyer
// must accept null.
TEST(Exports, EachStoresItsOwnDestroyer) {
  struct Row {
    void* (*make)(Gobble_Function*);
    Gobble_Function gobble;
  } rows[] = {
      {reinterpret_cast<void* (*)(Gobble_Function*)>(_make_CloudOS_Job_Creator), _gobble_CloudOS_Job_Creator},
      {reinterpret_cast<void* (*)(Gobble_Function*)>(_make_CloudOS_Backup_Source_Parser_Creator),
       _gobble_CloudOS_Backup_Source_Parser_Creator},
      {reinterpret_cast<void* (*)(Gobble_Function*)>(_make_CloudOS_Backup_Options_Parser_Creator),
       _gobble_CloudOS_Backup_Options_Parser_Creator},
      {reinterpret_cast<void* (*)(Gobble_Function*)>(_make_CloudOS_Restore_Source_Parser_Creator),
       _gobble_CloudOS_Restore_Source_Parser_Creator},
      {reinterpret_cast<void* (*)(Gobble_Function*)>(_make_CloudOS_Restore_Options_Parser_Creator),
       _gobble_CloudOS_Restore_Options_Parser_Creator},
      {reinterpret_cast<void* (*)(Gobble_Function*)>(_make_JSON_RPC_CloudOS_Execute_Handler),
       _gobble_JSON_RPC_CloudOS_Execute_Handler},
      {reinterpret_cast<void* (*)(Gobble_Function*)>(_make_JSON_RPC_CloudOS_List_Handler),
       _gobble_JSON_RPC_CloudOS_List_Handler},
      {reinterpret_cast<void* (*)(Gobble_Function*)>(_make_JSON_RPC_CloudOS_UCA_Ping_Handler),
       _gobble_JSON_RPC_CloudOS_UCA_Ping_Handler},
      {reinterpret_cast<void* (*)(Gobble_Function*)>(_make_JSON_RPC_CloudOS_UCA_Stor_Desc_Handler),
       _gobble_JSON_RPC_CloudOS_UCA_Stor_Desc_Handler},
      {reinterpret_cast<void* (*)(Gobble_Function*)>(_make_JSON_RPC_CloudOS_UCA_VM_Desc_Handler),
       _gobble_JSON_RPC_CloudOS_UCA_VM_Desc_Handler},
      {reinterpret_cast<void* (*)(Gobble_Function*)>(_make_JSON_RPC_CloudOS_OneStor_Login_Handler),
       _gobble_JSON_RPC_CloudOS_OneStor_Login_Handler},
  };
  for (const Row& row : rows) {
    Gobble_Function gobble = nullptr;
    void* object = row.make(&gobble);
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(row.gobble, gobble);
    gobble(object);
    // A null address for the destroyer is allowed.
    object = row.make(nullptr);
    ASSERT_NE(nullptr, object);
    row.gobble(object);
    row.gobble(nullptr);
  }
  // The instance handler comes with its own work; its export keeps the pattern.
  Gobble_Function gobble = nullptr;
  // The instance handler is checked apart from the table, with the same make/gobble pairing.
  void* handler = _make_CloudOS_Instance_Handler(&gobble);
  EXPECT_EQ(_gobble_CloudOS_Instance_Handler, gobble);
  gobble(handler);
}

// The plug-in's dynamic symbol table holds the exports and nothing else.
TEST(Exports, ThePlugInExportsExactlyTheFactoriesAndDestroyers) {
  // nm -D --defined-only lists the symbols the plug-in's dynamic table defines.
  std::string command = std::string("nm -D --defined-only ") + LIBCLOUDOS_PATH;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::set<std::string> exported;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    char type = 0;
    char name[900];
    // %*s skips the address; %899s fits name[900] with its terminator. Upper-case type letters
    // mark global symbols, so local ones are left out.
    if (std::sscanf(line, "%*s %c %899s", &type, name) == 2 && type >= 'A' && type <= 'Z') {
      exported.insert(name);
    }
  }
  // A zero status from pclose means nm ran and exited cleanly.
  ASSERT_EQ(0, ::pclose(pipe));
  std::set<std::string> expected;
  for (const char* n : {"CloudOS_Job_Creator", "CloudOS_Backup_Source_Parser_Creator",
                        "CloudOS_Backup_Options_Parser_Creator", "CloudOS_Restore_Source_Parser_Creator",
                        "CloudOS_Restore_Options_Parser_Creator", "JSON_RPC_CloudOS_Execute_Handler",
                        "JSON_RPC_CloudOS_List_Handler", "JSON_RPC_CloudOS_UCA_Ping_Handler",
                        "JSON_RPC_CloudOS_UCA_Stor_Desc_Handler", "JSON_RPC_CloudOS_UCA_VM_Desc_Handler",
                        "JSON_RPC_CloudOS_OneStor_Login_Handler",
                        "CloudOS_Instance_Handler"}) {
    // Each of the 12 names adds a _make_ and a _gobble_ symbol, 24 in all. Set equality then means
    // nothing else is exported.
    expected.insert(std::string("_make_") + n);
    expected.insert(std::string("_gobble_") + n);
  }
  EXPECT_EQ(expected, exported);
}

// Only BACKUP gives a Backup_Job and only RESTORE a Restore_Job; every other type gives no job. A
// job that is made keeps the same definition pointer and has a shared activity record, and a null
// definition gives no job.
TEST(Job_Creator, MakesJobsForBackupAndRestoreOnly) {
  Process_Fixture home;
  Gobble_Function gobble = nullptr;
  std::unique_ptr<Job_Creator, Gobble_Function> creator(_make_CloudOS_Job_Creator(&gobble), gobble);
  struct Row {
    Job_Type type;
    bool backup;
    bool restore;
  } rows[] = {{JOB_TYPE_BACKUP, true, false},   {JOB_TYPE_RESTORE, false, true},
              {JOB_TYPE_STANDBY, false, false}, {JOB_TYPE_STORAGE, false, false},
              {JOB_TYPE_NONE, false, false}};
  for (const Row& row : rows) {
    auto definition = std::make_shared<Job_Definition>();
    definition->id_ = "job-1";
    definition->type_ = row.type;
    Job_Ptr job = creator->create(definition);
    EXPECT_EQ(row.backup, dynamic_cast<cloudos::Backup_Job*>(job.get()) != nullptr) << row.type;
    EXPECT_EQ(row.restore, dynamic_cast<cloudos::Restore_Job*>(job.get()) != nullptr) << row.type;
    if (job) {
      EXPECT_EQ(definition, job->definition_ptr());
      EXPECT_TRUE(job->activity_shared());
    }
  }
  EXPECT_FALSE(creator->create(nullptr));
}

}  // namespace
