// nbdkit plugin: one disk of one backup set, read-only, assembled from the
// set's chain as reads come (stored::Chain_Image). Its one parameter is
// plan=FILE, the chain plan `cloudosctl sets serve-nbd` writes (pools,
// objects, disk size). The plan is read and every object's first record
// looked at before nbdkit serves; nothing is decompressed before a read
// asks for it (then what follows it is, while it is read in order).
//
// Requests run in parallel (nbdkit's worker threads); Chain_Image is safe
// for that, and starts its read-ahead threads with the first read (after
// any fork of nbdkit's). Its memory is bounded by Chain_Image::Limits
// (about 100 MiB with the defaults). A refused object fails the read with
// EIO and a log line naming the object.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "agent/stored/chain_image.h"

#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace {

std::string plan_path;
std::unique_ptr<stored::Chain_Image> image;

int cloudos_config(const char* key, const char* value) {
  if (std::string(key) == "plan") {
    plan_path = value;
    return 0;
  }
  nbdkit_error("unknown parameter '%s' (the one parameter is plan=FILE)", key);
  return -1;
}

int cloudos_config_complete() {
  if (plan_path.empty()) {
    nbdkit_error("plan=FILE is required");
    return -1;
  }
  std::ifstream in(plan_path);
  std::ostringstream text;
  text << in.rdbuf();
  json::Value value;
  std::string why;
  stored::Chain_Plan plan;
  if (!in || !json::load(text.str(), value, why) || !stored::Chain_Plan::load(value, plan, why)) {
    nbdkit_error("cannot read the plan '%s': %s", plan_path.c_str(), why.empty() ? "unreadable" : why.c_str());
    return -1;
  }
  image.reset(new stored::Chain_Image());
  if (!image->open(plan)) {
    nbdkit_error("%s", image->error().c_str());
    return -1;
  }
  nbdkit_debug("disk %s of set %s: %lu bytes, %zu layers", plan.disk_id.c_str(), plan.set_uuid.c_str(),
               static_cast<unsigned long>(plan.size), plan.layers.size());
  return 0;
}

// The image's read-ahead threads end before the plugin is unloaded.
void cloudos_unload() { image.reset(); }

void* cloudos_open(int readonly) { return image.get(); }

int64_t cloudos_get_size(void* handle) { return static_cast<int64_t>(image->size()); }

int cloudos_can_write(void* handle) { return 0; }

// Every connection sees the same bytes: clients may open several.
int cloudos_can_multi_conn(void* handle) { return 1; }

int cloudos_pread(void* handle, void* buf, uint32_t count, uint64_t offset, uint32_t flags) {
  std::string why;
  if (!image->read(static_cast<char*>(buf), count, offset, why)) {
    nbdkit_error("%s", why.c_str());
    errno = EIO;
    return -1;
  }
  return 0;
}

nbdkit_plugin make_plugin() {
  nbdkit_plugin p{};
  p.name = "cloudos";
  p.longname = "a disk of a cloudos backup set, read from its chain";
  p.version = "1.0.0";
  p.unload = cloudos_unload;
  p.config = cloudos_config;
  p.config_complete = cloudos_config_complete;
  p.config_help = "plan=FILE  the chain plan written by 'cloudosctl sets serve-nbd'";
  p.magic_config_key = "plan";
  p.open = cloudos_open;
  p.get_size = cloudos_get_size;
  p.can_write = cloudos_can_write;
  p.can_multi_conn = cloudos_can_multi_conn;
  p.pread = cloudos_pread;
  return p;
}

nbdkit_plugin plugin = make_plugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
