// cloudosctl sets: a VM's backup sets as the catalog (backupd) holds them,
// selected as `cloudosctl pool export` selects them.
//
//   cloudosctl sets list [--config AGENT.json] --resource-uuid R --host-id H --vm-id V [--limit N]
//   cloudosctl sets show [--config AGENT.json] --resource-uuid R --host-id H --vm-id V --set-uuid S
//   cloudosctl sets verify|prune|protect|unprotect|policy|serve-nbd ...  (sets_operations.h)
//
// `list` prints the VM's sets newest first: type, start and end time, the
// sizes as stored (disk bytes, data bytes, bytes in the pool), the chain
// (incarnation, base set, position in the chain) and the state: "usable"
// when every set it builds on is in the catalog, else "broken chain". `show`
// prints one set's whole document with its chain (oldest first) and state.
// Results print as JSON on stdout; a failure prints one line on stderr and
// exits 1; usage errors exit 2; a missing agent configuration exits 5.
#include <ctime>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "agent/cloudosctl/command.h"
#include "agent/cloudosctl/sets_operations.h"
#include "framework/agent/agent_config.h"
#include "framework/catalog/restful_catalog_operator.h"
#include "framework/catalog/set_marks.h"

namespace po = boost::program_options;

namespace {

const char* const USAGE =
    "usage: cloudosctl sets <operation> [--config AGENT.json] --resource-uuid R --host-id H --vm-id V [options]\n"
    "operations:\n"
    "  list [--limit N]        the VM's backup sets, newest first: type, time, sizes as stored,\n"
    "                          chain and state\n"
    "  show --set-uuid S       one set: its whole catalog document, its chain and state\n"
    "  verify [--host-id H --vm-id V [--set-uuid S]] [--disk D] [--sample PERCENT]\n"
    "                          check every object the sets' chains need; the outcome is\n"
    "                          recorded in the catalog, damaged sets are marked\n"
    "  prune [--host-id H --vm-id V] [--dry-run]\n"
    "                          apply the source's retention policy: what is kept and why,\n"
    "                          what goes; without --dry-run it removes\n"
    "  protect|unprotect --set-uuid S\n"
    "                          keep a set from retention, or let it go again\n"
    "  policy [--set JSON]     the source's retention policy: show it, or store one\n"
    "  serve-nbd --host-id H --vm-id V --set-uuid S --disk D [--socket PATH | --port N]\n"
    "                          serve one disk of a set read-only over NBD\n"
    "'cloudosctl sets <operation> --help' shows an operation's options.\n";

const unsigned DEFAULT_LIMIT = 100;
const unsigned MAX_LIMIT = 10000;

struct Selection {
  std::string config;
  std::string resource_uuid;
  std::string host_id;
  std::string vm_id;
};

void add_selection(po::options_description& desc, Selection& s) {
  desc.add_options()("help,h", "show this help")
      ("config", po::value(&s.config), "agent configuration (default: $CLOUDOS_AGENT_CONFIG)")
      ("resource-uuid", po::value(&s.resource_uuid)->required(), "the backup job's source (resource)")
      ("host-id", po::value(&s.host_id)->required(), "the VM's compute host id")
      ("vm-id", po::value(&s.vm_id)->required(), "the VM's id");
}

// 0 to go on; -1 after --help; else the exit status of a usage error.
int parse(const std::string& op, const std::vector<std::string>& args, po::options_description& desc) {
  po::variables_map vm;
  try {
    po::store(po::command_line_parser(args).options(desc).run(), vm);
    if (vm.count("help")) {
      cloudosctl::group_help("usage: cloudosctl sets " + op + " [options]\n" + [&desc] {
        std::ostringstream text;
        text << desc;
        return text.str();
      }());
      return -1;
    }
    po::notify(vm);
  } catch (const std::exception& e) {
    std::ostringstream text;
    text << desc;
    return cloudosctl::group_usage_error("sets " + op, e.what(), text.str());
  }
  return 0;
}

std::string text_of(const json::Value& doc, const char* name) {
  return doc.is_object() && doc.contains(name) && doc[name].is_string() ? doc[name].get<std::string>() : "";
}

std::uint64_t number_of(const json::Value& doc, const char* name) {
  return doc.is_object() && doc.contains(name) && doc[name].is_number_unsigned() ? doc[name].get<std::uint64_t>()
                                                                                 : 0;
}

// "2026-12-13T15:20:00Z" for seconds since the epoch.
std::string utc_time(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char text[32] = "";
  if (seconds > 0 && ::gmtime_r(&t, &tm) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The bytes a set takes in its pools, as the catalog recorded them.
std::uint64_t stored_bytes(const json::Value& doc) {
  std::uint64_t total = 0;
  if (doc.is_object() && doc.contains("storages") && doc["storages"].is_array()) {
    for (const json::Value& s : doc["storages"]) total += number_of(s, "size");
  }
  return total;
}

// Walks the base links from `doc` through `by_uuid`: the number of sets in
// its chain, and the state ("usable", or "broken chain: base X is not in
// the catalog").
void chain_of(const json::Value& doc, const std::map<std::string, json::Value>& by_uuid, std::size_t& length,
              std::string& state) {
  length = 1;
  state = "usable";
  const json::Value* at = &doc;
  while (text_of(*at, "backup_type") != "FULL") {
    std::string base = text_of(*at, "base_set_uuid");
    auto found = base.empty() ? by_uuid.end() : by_uuid.find(base);
    if (found == by_uuid.end() || length > by_uuid.size()) {
      state = base.empty() ? "broken chain: no base set named" : "broken chain: base " + base + " is not in the catalog";
      return;
    }
    at = &found->second;
    ++length;
  }
}

json::Value list_row(const json::Value& doc, const std::map<std::string, json::Value>& by_uuid) {
  std::size_t length = 0;
  std::string state;
  chain_of(doc, by_uuid, length, state);
  std::int64_t start = doc.is_object() && doc.contains("start_time") && doc["start_time"].is_number_integer()
                           ? doc["start_time"].get<std::int64_t>()
                           : 0;
  std::int64_t end = doc.is_object() && doc.contains("end_time") && doc["end_time"].is_number_integer()
                         ? doc["end_time"].get<std::int64_t>()
                         : 0;
  Set_Marks marks = Set_Marks::of(doc);
  if (state == "usable") {
    std::string refusal = marks.unusable_because(text_of(doc, "set_uuid"));
    if (!refusal.empty()) state = refusal.substr(refusal.find(" is ") + 4);
  }
  return json::Object{{"set_uuid", text_of(doc, "set_uuid")},
                      {"backup_type", text_of(doc, "backup_type")},
                      {"start_time", start},
                      {"start", utc_time(start)},
                      {"end_time", end},
                      {"source_size", number_of(doc, "source_size")},
                      {"set_size", number_of(doc, "set_size")},
                      {"stored_size", stored_bytes(doc)},
                      {"pool_uuid", text_of(doc, "pool_uuid")},
                      {"incarnation", text_of(doc, "incarnation")},
                      {"base_set_uuid", text_of(doc, "base_set_uuid")},
                      {"chain_length", length},
                      {"state", state},
                      {"catalog_state", marks.state},
                      {"protected", marks.is_protected},
                      {"damaged_by", marks.damaged_by},
                      {"verify", marks.verify}};
}

// Every set of the selected VM (newest first), or false after one line.
bool read_sets(const Selection& s, unsigned limit, json::Value& rows, int& rc) {
  if ((rc = cloudosctl::load_agent_config(s.config)) != 0) return false;
  auto agent = Agent_Config::current();
  const secure_string& key = agent->on_backupd ? agent->node_access_key : agent->access_key;
  cloudosctl::Error_Lines errors;
  RESTful_Catalog_Operator catalog(agent->backupd.host, agent->backupd.port, agent->backupd.ssl, key.str(), 30, 0);
  if (!catalog || !catalog.get_view("cloudos", "catalogs",
                                    json::Object{{"resource_uuid", s.resource_uuid},
                                                 {"host_id", s.host_id},
                                                 {"vm_id", s.vm_id},
                                                 {"limit", std::to_string(limit)}},
                                    rows)) {
    rc = cloudosctl::fail(errors.text("cannot read the catalog from backupd"));
    return false;
  }
  return true;
}

std::map<std::string, json::Value> index_of(const json::Value& rows) {
  std::map<std::string, json::Value> by_uuid;
  for (const json::Value& doc : rows) {
    if (!text_of(doc, "set_uuid").empty()) by_uuid[text_of(doc, "set_uuid")] = doc;
  }
  return by_uuid;
}

int list(const std::vector<std::string>& args) {
  Selection s;
  unsigned limit = DEFAULT_LIMIT;
  po::options_description desc;
  add_selection(desc, s);
  desc.add_options()("limit", po::value(&limit), "at most this many sets, newest first (default 100)");
  int rc = parse("list", args, desc);
  if (rc != 0) return rc < 0 ? 0 : rc;
  if (limit < 1 || limit > MAX_LIMIT) {
    std::ostringstream text;
    text << desc;
    return cloudosctl::group_usage_error("sets list", "--limit must be within 1.." + std::to_string(MAX_LIMIT),
                                         text.str());
  }
  // The chains are walked over all the VM's sets, not only those listed.
  json::Value rows;
  if (!read_sets(s, 0, rows, rc)) return rc;
  std::map<std::string, json::Value> by_uuid = index_of(rows);
  json::Array out;
  for (const json::Value& doc : rows) {
    if (out.size() >= limit) break;
    if (doc.is_object()) out.push_back(list_row(doc, by_uuid));
  }
  return cloudosctl::print_result(json::Object{{"resource_uuid", s.resource_uuid},
                                               {"host_id", s.host_id},
                                               {"vm_id", s.vm_id},
                                               {"sets", std::move(out)}});
}

int show(const std::vector<std::string>& args) {
  Selection s;
  std::string set_uuid;
  po::options_description desc;
  add_selection(desc, s);
  desc.add_options()("set-uuid", po::value(&set_uuid)->required(), "the backup set");
  int rc = parse("show", args, desc);
  if (rc != 0) return rc < 0 ? 0 : rc;
  json::Value rows;
  if (!read_sets(s, 0, rows, rc)) return rc;
  std::map<std::string, json::Value> by_uuid = index_of(rows);
  auto found = by_uuid.find(set_uuid);
  if (found == by_uuid.end()) {
    return cloudosctl::fail("no set " + set_uuid + " of VM " + s.vm_id + " on host " + s.host_id + " in resource " +
                            s.resource_uuid);
  }
  json::Value row = list_row(found->second, by_uuid);
  json::Array chain;
  for (const json::Value* at = &found->second; at != nullptr && chain.size() <= by_uuid.size();) {
    chain.insert(chain.begin(), json::Value(text_of(*at, "set_uuid")));
    if (text_of(*at, "backup_type") == "FULL") break;
    auto base = by_uuid.find(text_of(*at, "base_set_uuid"));
    at = base == by_uuid.end() ? nullptr : &base->second;
  }
  row["chain"] = std::move(chain);
  row["document"] = found->second;
  return cloudosctl::print_result(row);
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return cloudosctl::group_usage_error("sets", "no operation given", USAGE);
  if (args[0] == "--help" || args[0] == "-h") return cloudosctl::group_help(USAGE);
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "list") return list(rest);
  if (args[0] == "show") return show(rest);
  if (args[0] == "verify") return cloudosctl::sets_verify(rest);
  if (args[0] == "prune") return cloudosctl::sets_prune(rest);
  if (args[0] == "protect") return cloudosctl::sets_protect(rest, true);
  if (args[0] == "unprotect") return cloudosctl::sets_protect(rest, false);
  if (args[0] == "policy") return cloudosctl::sets_policy(rest);
  if (args[0] == "serve-nbd") return cloudosctl::sets_serve_nbd(rest);
  return cloudosctl::group_usage_error("sets", "unknown operation '" + args[0] + "'", USAGE);
}

}  // namespace

CLOUDOSCTL_GROUP(sets, "the catalog's backup sets: list, show, verify, prune, serve a disk over NBD", run);
