/*
 * Supplies the pool kinds the backend suite runs against: a local directory, a RADOS namespace and
 * an S3 prefix, each behind Pool_Kind. A kind gives the client URL and options, URLs for a missing
 * pool, refused credentials and a silent service, and a rewrite hook that changes a stored item's
 * raw bytes in place. truncate and flip_byte go through that hook. Each instance works in its own
 * new location; the RADOS and S3 kinds need environment variables to be available and delete their
 * leftover items on destruction.
 */
#include "pool_kinds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "framework/ceph/librados_wrapper.h"
#include "framework/storage/pool_rados.h"
#include "framework/util/strings.h"
#include "pool_fixture.h"

namespace {

namespace fs = std::filesystem;

// Items are files below a fresh temporary directory, so this kind is always available and rewrite
// edits the files directly.
class File_Kind : public Pool_Kind {
 public:
  std::string unavailable() const override { return ""; }
  std::string url() const override { return dir_.url(); }
  Client_IO_Base::Options options() const override { return Client_IO_Base::Options(); }
  // A sibling path that is never created.
  std::string missing_url() const override { return dir_.url() + "-missing"; }

 protected:
  void rewrite(const std::string& item, const std::function<void(std::string&)>& change) override {
    std::string bytes = read_file(dir_.path() + "/" + item);
    change(bytes);
    write_file(dir_.path() + "/" + item, bytes);
  }

 private:
  Temp_Dir dir_;
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable reads as an empty string.
  return v ? v : "";
}

class Rados_Kind : public Pool_Kind {
 public:
  // Eight characters of a UUID give each instance its own namespace, so runs do not see each
  // other's objects.
  Rados_Kind() : namespace_("pool-test-" + uuid_string().substr(0, 8)) {}
  ~Rados_Kind() override {
    // What a test left in its namespace goes with it.
    Rados_Pool_Backend backend;
    std::vector<std::string> items;
    // Cleanup is skipped if the kind is unavailable or connecting or listing fails.
    if (!unavailable().empty() || !backend.connect(url(), options()) || !backend.list_stored(items)) return;
    for (const std::string& item : items) {
      // Listed items are raw object names, so they are removed through librados directly rather
      // than through the pool client.
      ceph::Librados_Wrapper::instance().rados_remove(backend.io(), item.c_str());
    }
    std::error_code ec;
    if (!key_file_.empty()) fs::remove(key_file_, ec);
    fs::remove(fs::temp_directory_path().string() + "/cloudos-hang-key-" + namespace_, ec);
  }
  std::string unavailable() const override {
    return env("CLOUDOS_TEST_CEPH_CONF").empty() ? "CLOUDOS_TEST_CEPH_CONF is not set" : "";
  }
  std::string url() const override { return "rados://rbd/" + namespace_; }
  Client_IO_Base::Options options() const override {
    Client_IO_Base::Options o;
    // Parts of 1 MiB, so that small tests cross part boundaries.
    o.extra[Pool_Backend::POOL_OPTIONS] =
        json::Object{{"ceph_conf", env("CLOUDOS_TEST_CEPH_CONF")}, {"part_size_mib", 1}};
    return o;
  }
  // A nonexistent keyring leaves only the written key file. client_mount_timeout bounds the wait
  // for the refusal, and the path is kept in the mutable member so the destructor can delete it.
  std::string refused_url(Client_IO_Base::Options& options) const override {
    // A well-formed key that the cluster never issued.
    key_file_ = fs::temp_directory_path().string() + "/cloudos-wrong-key-" + namespace_;
    std::ofstream(key_file_) << "AQJ39l6yjrM5XPENq+j+jeU0gJCfG/XHXX8HhI==\n";
    options = this->options();
    options.extra[Pool_Backend::POOL_OPTIONS] = json::Object{
        {"ceph_conf", env("CLOUDOS_TEST_CEPH_CONF")}, {"key_file", key_file_}, {"keyring", "/nonexistent"},
        {"ceph_options", json::Object{{"client_mount_timeout", "10"}}}};
    return url();
  }
  // The options are replaced whole, with no ceph_conf: the monitor address is the silent loopback
  // port and the mount timeout is 2 seconds.
  std::string hanging_url(Client_IO_Base::Options& options, int port) const override {
    options.extra[Pool_Backend::POOL_OPTIONS] = json::Object{
        {"mon_host", "127.0.0.1:" + std::to_string(port)},
        {"key_file", key_file_for_hang()},
        {"ceph_options", json::Object{{"client_mount_timeout", "2"}}}};
    return "rados://rbd/" + namespace_;
  }
  std::string missing_url() const override { return "rados://no-such-pool-" + namespace_; }

 private:
  // Reads up to 64 MiB of the raw object in one call and trims to the count read. rados_write_full
  // replaces the whole object, so a shorter buffer truncates it.
  void rewrite(const std::string& item, const std::function<void(std::string&)>& change) override {
    Rados_Pool_Backend backend;
    if (!backend.connect(url(), options())) throw std::runtime_error(backend.error());
    auto& rados = ceph::Librados_Wrapper::instance();
    std::string bytes(64 << 20, '\0');
    int n = rados.rados_read(backend.io(), item.c_str(), &bytes[0], bytes.size(), 0);
    if (n < 0) throw std::runtime_error("cannot read " + item);
    bytes.resize(static_cast<std::size_t>(n));
    change(bytes);
    if (rados.rados_write_full(backend.io(), item.c_str(), bytes.data(), bytes.size()) < 0) {
      throw std::runtime_error("cannot rewrite " + item);
    }
  }
  std::string key_file_for_hang() const {
    std::string path = fs::temp_directory_path().string() + "/cloudos-hang-key-" + namespace_;
    std::ofstream(path) << "AQJ39l6yjrM5XPENq+j+jeU0gJCfG/XHXX8HhI==\n";
    return path;
  }

  std::string namespace_;
  mutable std::string key_file_;
};

// A prefix of its own in the test gateway's plain bucket. Its items are
// whole S3 objects, so damage is done through the pool client itself.
class S3_Kind : public Pool_Kind {
 public:
  S3_Kind() : prefix_("pool-test-" + uuid_string().substr(0, 8)) {}
  // Listed items carry the prefix; below() strips "prefix/" so the client gets a name relative to
  // the URL, as in "pool-test-1a2b3c4d/set/disk" becoming "set/disk".
  ~S3_Kind() override {
    if (!unavailable().empty()) return;
    Client_IO_Ex io;
    std::vector<std::string> items;
    if (!io.connect(url(), options()) || !io.list_stored(items)) return;
    for (const std::string& item : items) io.remove(below(item));
    std::error_code ec;
    if (!wrong_secret_.empty()) fs::remove(wrong_secret_, ec);
  }
  std::string unavailable() const override {
    return env("CLOUDOS_TEST_S3_ENDPOINT").empty() ? "CLOUDOS_TEST_S3_ENDPOINT is not set" : "";
  }
  std::string url() const override { return "s3://" + env("CLOUDOS_TEST_S3_BUCKET") + "/" + prefix_; }
  Client_IO_Base::Options options() const override { return with_secret(env("CLOUDOS_TEST_S3_SECRET_KEY_FILE")); }
  std::string refused_url(Client_IO_Base::Options& options) const override {
    wrong_secret_ = fs::temp_directory_path().string() + "/cloudos-wrong-secret-" + prefix_;
    std::ofstream(wrong_secret_) << "AQJ39l6yjrM5XPENq+j+jeU0gJCfG/XHXX8HhI==\n";
    options = with_secret(wrong_secret_);
    return url();
  }
  std::string hanging_url(Client_IO_Base::Options& options, int port) const override {
    options = this->options();
    // The normal options are kept and edited in place; only the endpoint moves to the silent port,
    // with a one-second timeout.
    json::Object& o = options.extra[Pool_Backend::POOL_OPTIONS].get_ref<json::Object&>();
    o["endpoint"] = "http://127.0.0.1:" + std::to_string(port);
    o["timeout_seconds"] = 1;
    return url();
  }
  std::string missing_url() const override { return "s3://no-such-bucket-" + prefix_; }

 private:
  Client_IO_Base::Options with_secret(const std::string& secret_file) const {
    Client_IO_Base::Options o;
    o.extra[Pool_Backend::POOL_OPTIONS] = json::Object{{"endpoint", env("CLOUDOS_TEST_S3_ENDPOINT")},
                                                       {"access_key", env("CLOUDOS_TEST_S3_ACCESS_KEY")},
                                                       {"secret_key_file", secret_file}};
    return o;
  }
  std::string below(const std::string& item) const { return item.substr(prefix_.size() + 1); }
  // Damages an item through the client: one read sized by storage_size, where a short read throws,
  // then a plain write whose close replaces the object.
  void rewrite(const std::string& item, const std::function<void(std::string&)>& change) override {
    Client_IO_Ex io;
    if (!io.connect(url(), options()) || !io.open(below(item), Client_IO::MODE_READ, 0, 0)) {
      throw std::runtime_error(io.error());
    }
    std::string bytes(io.storage_size(), '\0');
    std::int64_t n = io.read(&bytes[0], bytes.size());
    io.close();
    if (n != static_cast<std::int64_t>(bytes.size())) throw std::runtime_error("cannot read " + item);
    change(bytes);
    if (!io.open(below(item), Client_IO::MODE_WRITE, 0, 0) || !io.write(bytes.data(), bytes.size()) ||
        !io.close()) {
      throw std::runtime_error(io.error());
    }
  }

  std::string prefix_;
  mutable std::string wrong_secret_;
};

}  // namespace

void Pool_Kind::truncate(const std::string& item, std::uint64_t size) {
  rewrite(item, [size](std::string& bytes) { bytes.resize(size); });
}

void Pool_Kind::flip_byte(const std::string& item, std::uint64_t offset) {
  rewrite(item, [offset](std::string& bytes) {
    // The offset wraps to the piece size, so 2000 in a 1000-byte piece hits byte 0. XOR with 0x5a
    // always changes the byte.
    std::size_t at = static_cast<std::size_t>(offset % bytes.size());
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
  });
}

// The order here sets the order of the suite's instances.
std::vector<std::string> Pool_Kind::names() { return {"file", "rados", "s3"}; }

std::unique_ptr<Pool_Kind> Pool_Kind::make(const std::string& name) {
  if (name == "file") return std::unique_ptr<Pool_Kind>(new File_Kind());
  if (name == "rados") return std::unique_ptr<Pool_Kind>(new Rados_Kind());
  if (name == "s3") return std::unique_ptr<Pool_Kind>(new S3_Kind());
  // Any other name throws.
  throw std::runtime_error("unknown pool kind " + name);
}
