/*
 * Stores pool objects in a Ceph pool through librados, each under prefix_ plus its name's key. An
 * object is split into parts of part_size bytes: all but the last go to part objects named with
 * the writer's write_id, and the last part's bytes sit in the head object, whose layout xattr
 * names size, part size, part count and write_id. Rados_Writer buffers one part, stores full parts
 * asynchronously with one in flight, and at commit writes head bytes and layout in one write
 * operation, which is what makes the object visible. Rados_Reader reads the layout, checks the
 * head's length, then reads part by part; connections to one cluster are shared through a
 * registry.
 */
#include "framework/storage/pool_rados.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "framework/ceph/ceph_config.h"
#include "framework/ceph/librados_wrapper.h"
#include "framework/ceph/rados_connection.h"
#include "framework/util/plain_name.h"
#include "framework/util/secure_string.h"
#include "framework/util/strings.h"

namespace {

const char RADOS_SCHEME[] = "rados://";
// A key file may hold at most 4096 bytes, counted before trailing whitespace is trimmed.
const std::size_t KEY_FILE_LIMIT = 4096;
// Size of the buffer the layout xattr is read into.
const std::size_t LAYOUT_LIMIT = 256;

ceph::Librados_Wrapper& rados() { return ceph::Librados_Wrapper::instance(); }

std::string ceph_error(int r) { return ceph::details::error_text(r); }

// The path segments of a rados:// URL; false for another scheme or a
// segment that is not a plain name.
bool url_segments(const std::string& url, std::vector<std::string>& segments) {
  if (url.compare(0, sizeof RADOS_SCHEME - 1, RADOS_SCHEME) != 0) return false;
  std::string rest = url.substr(sizeof RADOS_SCHEME - 1);
  std::size_t start = 0;
  // `<=` lets the last segment, after the final slash, be taken too.
  while (start <= rest.size()) {
    std::size_t slash = rest.find('/', start);
    if (slash == std::string::npos) slash = rest.size();
    std::string part = rest.substr(start, slash - start);
    if (!part.empty()) {
      if (!is_plain_name(part)) return false;
      segments.push_back(part);
    }
    start = slash + 1;
  }
  return !segments.empty();
}

// Empty text for a missing option or one that is not a string.
std::string option_text(const json::Object& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->second.is_string() ? it->second.get<std::string>() : "";
}

// Librados handles shared by connections with the same cluster options.
std::mutex registry_mutex;
// Weak pointers: a connection lives only while some backend holds it, and a later connect with the
// same key opens a new one once it is gone.
std::map<std::string, std::weak_ptr<ceph::details::Rados_Connection>> registry;

// Reads the range [pos, end) of an object part by part; it uses the backend's I/O context, so the
// backend must outlive it.
class Rados_Reader : public Pool_Object_Reader {
 public:
  Rados_Reader(const Rados_Pool_Backend& pool, const std::string& oid, const std::string& name,
               const Rados_Pool_Backend::Layout& layout, std::uint64_t pos, std::uint64_t end)
      : pool_(pool), oid_(oid), name_(name), layout_(layout), pos_(pos), end_(end) {}

  std::int64_t read(void* buffer, std::size_t length) override {
    // At or past the end, and for a zero-length request, nothing is read.
    if (pos_ >= end_ || length == 0) return 0;
    // Example: part size 4 MiB, pos 9 MiB, 3 parts: index 2, 1 MiB into it, at most 3 MiB; index 2
    // is the last, so the head is read.
    std::uint64_t index = pos_ / layout_.part_size;
    std::uint64_t in_part = pos_ % layout_.part_size;
    std::uint64_t want = layout_.part_size - in_part;
    if (want > end_ - pos_) want = end_ - pos_;
    if (want > length) want = length;
    // The last part has no part object of its own: its bytes are the head's data.
    std::string oid = index + 1 == layout_.parts ? oid_ : layout_.part_oid(oid_, index);
    int r = rados().rados_read(pool_.io(), oid.c_str(), static_cast<char*>(buffer),
                               static_cast<std::size_t>(want), in_part);
    if (r == -ENOENT) {
      error_ = "part " + std::to_string(index) + " of object '" + name_ + "' is missing from " + pool_.where();
      return -1;
    }
    if (r < 0) {
      error_ = "cannot read object '" + name_ + "' (part " + std::to_string(index) + "): " + ceph_error(r);
      return -1;
    }
    // librados returns fewer bytes only when the stored part is shorter than the layout claims, so
    // a short read is damage, not the end.
    if (static_cast<std::uint64_t>(r) != want) {
      error_ = "part " + std::to_string(index) + " of object '" + name_ + "' is short: " + std::to_string(r) +
               " of " + std::to_string(want) + " bytes at " + std::to_string(in_part);
      return -1;
    }
    // A call never crosses a part boundary, so it can return fewer bytes than asked before the end
    // of the range.
    pos_ += want;
    return static_cast<std::int64_t>(want);
  }

 private:
  const Rados_Pool_Backend& pool_;
  std::string oid_, name_;
  Rados_Pool_Backend::Layout layout_;
  std::uint64_t pos_, end_;
};

// Holds the part being filled, the parts being stored, and the count of parts started; nothing
// carries the object's name until commit writes the head.
class Rados_Writer : public Pool_Object_Writer {
 public:
  Rados_Writer(Rados_Pool_Backend& pool, const std::string& oid, const std::string& name, std::uint64_t part_size)
      : pool_(pool), oid_(oid), name_(name) {
    layout_.part_size = part_size;
    // The first 16 non-dash characters of a UUID: distinct part names per writer, so two writers
    // of one name never overwrite each other's parts.
    std::string id = uuid_string();
    for (char c : id) {
      if (c != '-' && layout_.write_id.size() < 16) layout_.write_id += c;
    }
  }
  // Waits for every part in flight so no completion outlives the writer; after commit or abandon
  // nothing is pending.
  ~Rados_Writer() override {
    if (!done_) abandon();
    wait_parts_i();
  }

  bool write(const void* data, std::size_t length) override {
    if (done_) {
      error_ = "cannot write object '" + name_ + "': it is finished";
      return false;
    }
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
      // A full buffer is stored only when more bytes arrive, so the buffer can be full at commit
      // and that whole part becomes the head.
      if (buffer_.size() == layout_.part_size && !flush_part_i()) return false;
      std::size_t room = static_cast<std::size_t>(layout_.part_size) - buffer_.size();
      std::size_t take = length < room ? length : room;
      buffer_.insert(buffer_.end(), p, p + take);
      p += take;
      length -= take;
    }
    return true;
  }

  // Waits for the parts, writes the head, then removes the parts of any object it replaced; every
  // failure before the head is stored abandons the writer.
  bool commit(bool no_replace) override {
    if (done_) {
      error_ = "cannot finish object '" + name_ + "': it is finished";
      return false;
    }
    // Every part is stored before the head that names them.
    if (!wait_parts_i()) {
      abandon();
      return false;
    }
    // Example: 10 MiB with 4 MiB parts leaves 2 parts stored and 2 MiB buffered: parts 3, size 10
    // MiB; an empty object has parts 1 and size 0.
    layout_.parts = written_ + 1;
    layout_.size = written_ * layout_.part_size + buffer_.size();
    Rados_Pool_Backend::Layout old;
    bool replacing = false;
    // The old layout is needed to remove the replaced object's parts afterwards; only a readable
    // layout (1) counts as replacing.
    if (!no_replace) {
      int found = pool_.read_layout(oid_, name_, old);
      replacing = found == 1;
    }
    std::string text = layout_.text();
    rados_write_op_t op = rados().rados_create_write_op();
    // Exclusive create fails with -EEXIST when a head of that name exists; idempotent create lets
    // the write replace it.
    rados().rados_write_op_create(op, no_replace ? LIBRADOS_CREATE_EXCLUSIVE : LIBRADOS_CREATE_IDEMPOTENT, nullptr);
    rados().rados_write_op_write_full(op, buffer_.data(), buffer_.size());
    rados().rados_write_op_setxattr(op, Rados_Pool_Backend::LAYOUT_XATTR, text.data(), text.size());
    // Create, head bytes and layout xattr go as one write operation, which RADOS applies
    // atomically, so no reader sees a head without its layout.
    int r = rados().rados_write_op_operate(op, pool_.io(), oid_.c_str(), nullptr, 0);
    rados().rados_release_write_op(op);
    if (r < 0) {
      abandon();
      error_ = "cannot finish object '" + name_ + "' (" +
               (r == -EEXIST ? std::string("an object of that name exists") : "write head") + "): " + ceph_error(r);
      return false;
    }
    done_ = true;
    std::vector<char>().swap(buffer_);
    std::vector<char>().swap(spare_);
    // The replaced object's parts are no longer named by any head.
    if (replacing && old.write_id != layout_.write_id) {
      // Removal failures are ignored: the object is already committed, and list_stored can find
      // leftover parts.
      for (std::uint64_t i = 0; i + 1 < old.parts; ++i) {
        rados().rados_remove(pool_.io(), old.part_oid(oid_, i).c_str());
      }
    }
    return true;
  }

  // Removes every part started, including one whose asynchronous write failed to start; the head
  // is untouched, since only commit writes it.
  void abandon() override {
    wait_parts_i();  // a part still in flight would be stored after its removal
    for (std::uint64_t i = 0; i < written_; ++i) {
      rados().rados_remove(pool_.io(), layout_.part_oid(oid_, i).c_str());
    }
    written_ = 0;
    done_ = true;
    std::vector<char>().swap(buffer_);
    std::vector<char>().swap(spare_);
  }

 private:
  // Starts writing the buffer as the next part; the worker goes on filling
  // the next while PARTS_IN_FLIGHT parts are being stored.
  bool flush_part_i() {
    // Keeps at most PARTS_IN_FLIGHT writes pending; a failed earlier part stops the new one from
    // starting.
    while (pending_.size() >= PARTS_IN_FLIGHT) {
      if (!finish_oldest_i()) return false;
    }
    Pending p;
    p.index = written_;
    std::string part = layout_.part_oid(oid_, written_);
    // A completion with no callbacks: the write is waited on in finish_oldest_i.
    int r = rados().rados_aio_create_completion2(nullptr, nullptr, &p.completion);
    if (r >= 0) {
      r = rados().rados_aio_write_full(pool_.io(), part.c_str(), p.completion, buffer_.data(), buffer_.size());
      if (r < 0) rados().rados_aio_release(p.completion);
    }
    // The part may exist in part: it is removed with the others.
    ++written_;
    // written_ was counted already, so abandon also removes a part whose write may have begun.
    if (r < 0) {
      error_ = "cannot write object '" + name_ + "' (part " + std::to_string(p.index) + "): " + ceph_error(r);
      return false;
    }
    // The bytes stay ours until the write completes; the next part is
    // filled in a buffer a finished part left.
    p.data.swap(buffer_);
    // The buffer taken by the pending write is replaced by the spare one, which may be empty.
    buffer_.swap(spare_);
    buffer_.clear();
    pending_.push_back(std::move(p));
    return true;
  }

  // Waits for the oldest pending write, releases its completion and gives back its buffer for
  // reuse.
  bool finish_oldest_i() {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    rados().rados_aio_wait_for_complete(p.completion);
    int r = rados().rados_aio_get_return_value(p.completion);
    rados().rados_aio_release(p.completion);
    // The finished part's buffer becomes the spare only when there is none, so at most two part
    // buffers stay allocated.
    if (spare_.capacity() == 0) spare_.swap(p.data);
    if (r < 0) {
      // Only the first failure is kept; later ones would hide its cause.
      if (error_.empty()) {
        error_ = "cannot write object '" + name_ + "' (part " + std::to_string(p.index) + "): " + ceph_error(r);
      }
      return false;
    }
    return true;
  }

  // Waits for every part in flight: false (error_ set) when one failed.
  bool wait_parts_i() {
    bool ok = true;
    while (!pending_.empty()) ok = finish_oldest_i() && ok;
    // Every pending write is waited for even after one fails, so no completion is left unreleased.
    return ok;
  }

  // One part is stored while the next is filled: memory stays at two
  // parts per writer (and librados' copy of the one in flight).
  static const std::size_t PARTS_IN_FLIGHT = 1;

  // One part write in flight: its index for errors, the bytes it must keep until done, and its
  // completion.
  struct Pending {
    std::uint64_t index = 0;
    std::vector<char> data;
    rados_completion_t completion = nullptr;
  };

  Rados_Pool_Backend& pool_;
  std::string oid_, name_;
  Rados_Pool_Backend::Layout layout_;
  std::vector<char> buffer_;
  std::vector<char> spare_;
  std::deque<Pending> pending_;
  std::uint64_t written_ = 0;  // parts started before the head
  bool done_ = false;
};

}  // namespace

// Name of the xattr holding the layout text.
const char* const Rados_Pool_Backend::LAYOUT_XATTR = "cloudos.object";

// Example: "1 10485760 4194304 3 <write_id>": version, size, part size, part count and write_id,
// separated by spaces.
std::string Rados_Pool_Backend::Layout::text() const {
  return "1 " + std::to_string(size) + " " + std::to_string(part_size) + " " + std::to_string(parts) + " " +
         write_id;
}

bool Rados_Pool_Backend::Layout::parse(const std::string& text, Layout& layout) {
  std::istringstream in(text);
  int version = 0;
  Layout l;
  if (!(in >> version >> l.size >> l.part_size >> l.parts >> l.write_id) || version != 1) return false;
  std::string extra;
  // Any text after the five fields makes the layout damaged.
  if (in >> extra) return false;
  if (l.part_size == 0 || l.parts == 0 || l.write_id.empty() || !is_plain_name(l.write_id)) return false;
  // The parts must hold the size: all full but the last, which holds 0..P.
  if (l.size > l.parts * l.part_size || (l.parts > 1 && l.size < (l.parts - 1) * l.part_size)) return false;
  // Example: size 10 MiB, part 4 MiB, 3 parts passes, since 8 MiB <= 10 MiB <= 12 MiB; 3 parts for
  // 8 MiB or less fails.
  layout = l;
  return true;
}

// Keys join non-empty components with single slashes, so "//" never occurs in one: part ids cannot
// collide with any head.
std::string Rados_Pool_Backend::Layout::part_oid(const std::string& key, std::uint64_t index) const {
  return key + "//part." + write_id + "." + std::to_string(index);
}

Rados_Pool_Backend::~Rados_Pool_Backend() {
  if (io_) rados().rados_ioctx_destroy(io_);
}

// Example: prefix "vm1/" and name "/vm//disk_0" give "vm1/vm/disk_0".
std::string Rados_Pool_Backend::oid(const Pool_Object_Name& name) const { return prefix_ + name.key(); }

bool Rados_Pool_Backend::connect(const std::string& url, const Client_IO_Base::Options& options) {
  std::vector<std::string> segments;
  if (!url_segments(url, segments)) {
    error_ = "unsupported pool URL '" + url + "': expected rados://POOL[/NAMESPACE]";
    return false;
  }
  std::string pool = segments[0], ns;
  // By default the first segment is the Ceph pool, the second the namespace, and the rest a prefix
  // for every object id.
  std::size_t prefix_from = 2;
  auto root_it = options.extra.find(Client_IO_Base::POOL_ROOT_OPTION);
  std::vector<std::string> root;
  if (root_it != options.extra.end() && root_it->second.is_string() &&
      url_segments(root_it->second.get<std::string>(), root) && root.size() <= segments.size() &&
      std::equal(root.begin(), root.end(), segments.begin())) {
    prefix_from = root.size() < 2 ? root.size() : 2;
  }
  if (prefix_from >= 2 && segments.size() >= 2) ns = segments[1];
  if (prefix_from > segments.size()) prefix_from = segments.size();
  prefix_.clear();
  for (std::size_t i = prefix_from; i < segments.size(); ++i) prefix_ += segments[i] + "/";
  where_ = "Ceph pool '" + pool + "'" + (ns.empty() ? "" : ", namespace '" + ns + "'");

  json::Object pool_options;
  auto po = options.extra.find(Pool_Backend::POOL_OPTIONS);
  if (po != options.extra.end() && po->second.is_object()) pool_options = po->second.get<json::Object>();
  std::string conf = option_text(pool_options, "ceph_conf"), mon_host = option_text(pool_options, "mon_host");
  std::string user = option_text(pool_options, "user"), keyring = option_text(pool_options, "keyring");
  std::string key_file = option_text(pool_options, "key_file");
  // Without a user the connection is made as client.admin.
  if (user.empty()) user = "admin";
  if (conf.empty() && mon_host.empty()) {
    error_ = "pool '" + url + "' names no Ceph cluster: its options need \"ceph_conf\" or \"mon_host\"";
    return false;
  }
  auto ps = pool_options.find("part_size_mib");
  if (ps != pool_options.end()) {
    if (!ps->second.is_number_integer() || ps->second.get<std::int64_t>() < 1 ||
        ps->second.get<std::int64_t>() > 64) {
      error_ = "pool '" + url + "': \"part_size_mib\" must be a whole number from 1 to 64";
      return false;
    }
    // The size in MiB shifted into bytes: 4 becomes 4194304.
    part_size_ = static_cast<std::uint64_t>(ps->second.get<std::int64_t>()) << 20;
  }

  auto extra_options = pool_options.find("ceph_options");
  // Backends whose cluster options match share one librados connection; fields are split by
  // newlines, and a key file is keyed by its path, not its contents.
  std::string registry_key = (extra_options != pool_options.end() ? extra_options->second.dump() : "") + '\n' +
                             conf + '\n' + mon_host + '\n' + user + '\n' + keyring + '\n' + key_file;
  {
    std::lock_guard<std::mutex> guard(registry_mutex);
    connection_ = registry[registry_key].lock();
  }
  if (!connection_) {
    ceph::Ceph_Config config;
    // The configuration is loaded only when no shared connection exists.
    if (!conf.empty() && !config.load(conf, user)) {
      error_ = "pool '" + url + "': cannot read the Ceph configuration '" + conf + "'";
      return false;
    }
    if (!mon_host.empty()) config.set("mon_host", mon_host);
    auto extra = pool_options.find("ceph_options");
    if (extra != pool_options.end() && extra->second.is_object()) {
      for (const auto& kv : extra->second.get<json::Object>()) {
        // A key given inline is refused; keys come only from "key_file".
        if (kv.first == "key" || !kv.second.is_string()) {
          error_ = "pool '" + url + "': \"ceph_options\" takes text values (and no key; use \"key_file\")";
          return false;
        }
        config.set(kv.first, kv.second.get<std::string>());
      }
    }
    if (!keyring.empty()) config.set("keyring", keyring);
    if (!key_file.empty()) {
      std::ifstream in(key_file, std::ios::binary);
      // One byte past the limit is read, so an oversized file is caught by `got`.
      secure_string key(KEY_FILE_LIMIT + 1, '\0');
      if (in) in.read(&key[0], static_cast<std::streamsize>(key.size()));
      std::size_t got = in.bad() ? 0 : static_cast<std::size_t>(in.gcount());
      key.resize(got);
      while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) key.pop_back();
      // An empty file, one of only whitespace, an unreadable one or one over 4096 bytes gives no
      // key.
      if (key.empty() || got > KEY_FILE_LIMIT) {
        error_ = "pool '" + url + "': cannot read a Ceph key from '" + key_file + "'";
        return false;
      }
      config.set("key", key.str());
    }
    connection_ = ceph::details::Rados_Connection::connect(user, config.options(), false);
    if (!connection_) {
      error_ = "cannot connect to the Ceph cluster of pool '" + url + "' as client." + user;
      return false;
    }
    std::lock_guard<std::mutex> guard(registry_mutex);
    // Stored only after a successful connect, so a failed attempt leaves no entry.
    registry[registry_key] = connection_;
  }
  int r = 0;
  // Each backend has its own I/O context over the shared connection; the destructor releases it.
  io_ = connection_->new_io_context(pool, r);
  if (!io_) {
    error_ = r == -ENOENT ? "Ceph pool '" + pool + "' of pool URL '" + url + "' does not exist"
                          : "cannot open Ceph pool '" + pool + "': " + ceph_error(r);
    return false;
  }
  // An empty namespace selects the pool's default namespace.
  rados().rados_ioctx_set_namespace(io_, ns.c_str());
  return true;
}

// Returns 1 with `layout` filled, 0 when no head exists, and -1 with error_ set for any other
// outcome; `text` is the name shown in messages.
int Rados_Pool_Backend::read_layout(const std::string& oid, const std::string& text, Layout& layout) {
  char buffer[LAYOUT_LIMIT];
  int r = rados().rados_getxattr(io_, oid.c_str(), LAYOUT_XATTR, buffer, sizeof buffer);
  // No head object means no object of that name.
  if (r == -ENOENT) return 0;
  // An object without the layout xattr was not written by this backend and is not read, replaced
  // through this path or removed.
  if (r == -ENODATA) {
    error_ = "object '" + text + "' in " + where_ + " is not a backup pool object (it has no layout); left alone";
    return -1;
  }
  if (r < 0) {
    error_ = "cannot open object '" + text + "': " + ceph_error(r);
    return -1;
  }
  if (!Layout::parse(std::string(buffer, static_cast<std::size_t>(r)), layout)) {
    error_ = "object '" + text + "' in " + where_ + " has a damaged layout";
    return -1;
  }
  return 1;
}

std::unique_ptr<Pool_Object_Reader> Rados_Pool_Backend::open_read(const Pool_Object_Name& name,
                                                                  std::uint64_t offset, std::uint64_t length,
                                                                  std::uint64_t& size) {
  // The layout comes first; the head's length is then checked against it before any data is read.
  std::string head = oid(name);
  Layout layout;
  int found = read_layout(head, name.text, layout);
  if (found < 0) return nullptr;
  if (found == 0) {
    error_ = "object '" + name.text + "' does not exist in the pool";
    return nullptr;
  }
  // The head holds the last part: its length must be what the layout says.
  std::uint64_t head_size = 0;
  time_t mtime = 0;
  int r = rados().rados_stat(io_, head.c_str(), &head_size, &mtime);
  // Example: 10 MiB in 4 MiB parts, 3 parts: the head must hold 10 - 2 * 4 = 2 MiB.
  std::uint64_t expected = layout.size - (layout.parts - 1) * layout.part_size;
  if (r < 0 || head_size != expected) {
    error_ = "object '" + name.text + "' in " + where_ + " is damaged: its last part holds " +
             std::to_string(r < 0 ? 0 : head_size) + " bytes, not " + std::to_string(expected);
    return nullptr;
  }
  if (offset > layout.size) {
    error_ = "cannot read object '" + name.text + "' from offset " + std::to_string(offset);
    return nullptr;
  }
  std::uint64_t end = layout.size;
  // Length 0 reads to the end; a length past the end is clamped to it.
  if (length != 0 && length < end - offset) end = offset + length;
  size = layout.size;
  return std::unique_ptr<Pool_Object_Reader>(new Rados_Reader(*this, head, name.text, layout, offset, end));
}

std::unique_ptr<Pool_Object_Writer> Rados_Pool_Backend::open_write(const Pool_Object_Name& name) {
  // Nothing is stored before the first full part is flushed.
  return std::unique_ptr<Pool_Object_Writer>(new Rados_Writer(*this, oid(name), name.text, part_size_));
}

// A missing head counts as removed; a foreign or damaged head fails with read_layout's error.
bool Rados_Pool_Backend::remove(const Pool_Object_Name& name) {
  std::string head = oid(name);
  Layout layout;
  int found = read_layout(head, name.text, layout);
  if (found <= 0) return found == 0;
  // The head first: the object is gone at once, then its parts.
  int r = rados().rados_remove(io_, head.c_str());
  // Once the head is gone the object is gone; a part that cannot be removed is left behind and
  // reported.
  if (r < 0 && r != -ENOENT) {
    error_ = "cannot remove object '" + name.text + "': " + ceph_error(r);
    return false;
  }
  // The parts come from the layout read before removal; a part already gone is fine.
  for (std::uint64_t i = 0; i + 1 < layout.parts; ++i) {
    r = rados().rados_remove(io_, layout.part_oid(head, i).c_str());
    if (r < 0 && r != -ENOENT) {
      error_ = "object '" + name.text + "' is removed, but its part " + std::to_string(i) +
               " could not be: " + ceph_error(r);
      return false;
    }
  }
  return true;
}

// Lists the I/O context's namespace and keeps ids under prefix_, part objects included; an empty
// prefix keeps every object.
bool Rados_Pool_Backend::list_stored(std::vector<std::string>& names) {
  rados_list_ctx_t ctx = nullptr;
  int r = rados().rados_nobjects_list_open(io_, &ctx);
  if (r < 0) {
    error_ = "cannot list " + where_ + ": " + ceph_error(r);
    return false;
  }
  const char* entry = nullptr;
  while ((r = rados().rados_nobjects_list_next(ctx, &entry, nullptr, nullptr)) == 0) {
    std::string oid(entry);
    if (oid.compare(0, prefix_.size(), prefix_) == 0) names.push_back(oid);
  }
  rados().rados_nobjects_list_close(ctx);
  // -ENOENT from list_next marks the end of the listing; any other code is a failure.
  if (r != -ENOENT) {
    error_ = "cannot list " + where_ + ": " + ceph_error(r);
    return false;
  }
  return true;
}
