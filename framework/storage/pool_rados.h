// "rados://POOL[/NAMESPACE]": a pool that is a Ceph pool (and a namespace
// of it), reached with librados.
//
// The URL: the first path segment is the Ceph pool, the second (optional)
// the namespace. A URL below the pool's root URL (the options'
// POOL_ROOT_OPTION) keeps the root's pool and namespace, and its further
// segments become a prefix of every object name; without a root in the
// options the second segment is the namespace and the rest the prefix.
//
// Layout: an object of N bytes is cut into parts of the pool's part size
// P (4 MiB by default). Every part but the last is a RADOS object named
// "<name>//part.<write id>.<index>" (no object name holds "//", so a part
// never shares a name with an object); the last part is the head object,
// named as the object, and its extended attribute "cloudos.object" records
// the layout ("1 <size> <part size> <parts> <write id>"). The head is
// written last, in one atomic operation with the attribute (and with an
// exclusive create when the object must not replace another), so an
// object is visible only once whole. An abandoned write removes the parts
// it wrote; a writer killed mid-way leaves parts that no head names.
//
// Pool options (Options::extra[POOL_OPTIONS]):
//   "ceph_conf"  path of the cluster's ceph.conf (or "mon_host")
//   "user"       the Ceph client id (default "admin")
//   "keyring"    path of a keyring file holding the user's key, or
//   "key_file"   path of a file holding only the key (a secret: read when
//                connecting, never logged)
//   "part_size_mib"  the part size P (1 to 64, default 4)
//   "ceph_options"   further Ceph client options, e.g.
//                {"client_mount_timeout": "10"} (the defaults bound every
//                wait: 30 s to connect, 120 s per operation)
// Connections with the same cluster options share one librados handle per
// process; each has its own I/O context.
#ifndef FRAMEWORK_STORAGE_POOL_RADOS_H
#define FRAMEWORK_STORAGE_POOL_RADOS_H

#include <memory>
#include <string>

#include <rados/librados.h>

#include "framework/storage/pool_backend.h"

namespace ceph {
namespace details {
class Rados_Connection;
}
}  // namespace ceph

class Rados_Pool_Backend : public Pool_Backend {
 public:
  // The extended attribute of a head object that records its layout.
  static const char* const LAYOUT_XATTR;
  static const std::uint64_t DEFAULT_PART_SIZE = 4u << 20;

  Rados_Pool_Backend() = default;
  ~Rados_Pool_Backend() override;

  bool connect(const std::string& url, const Client_IO_Base::Options& options) override;
  std::unique_ptr<Pool_Object_Reader> open_read(const Pool_Object_Name& name, std::uint64_t offset,
                                                std::uint64_t length, std::uint64_t& size) override;
  std::unique_ptr<Pool_Object_Writer> open_write(const Pool_Object_Name& name) override;
  bool remove(const Pool_Object_Name& name) override;
  bool list_stored(std::vector<std::string>& names) override;
  std::size_t io_size() const override { return static_cast<std::size_t>(part_size_); }

  // One object's layout, as its head records it.
  struct Layout {
    std::uint64_t size = 0;
    std::uint64_t part_size = 0;
    std::uint64_t parts = 0;
    std::string write_id;
    std::string text() const;
    static bool parse(const std::string& text, Layout& layout);
    std::string part_oid(const std::string& key, std::uint64_t index) const;
  };

  // The RADOS object name of `name` (the prefix joined in).
  std::string oid(const Pool_Object_Name& name) const;
  rados_ioctx_t io() const { return io_; }
  const std::string& where() const { return where_; }

  // Reads the layout of the head `oid`: 1 when found, 0 when the object is
  // not there, -1 with error() set.
  int read_layout(const std::string& oid, const std::string& text, Layout& layout);

 private:
  std::shared_ptr<ceph::details::Rados_Connection> connection_;
  rados_ioctx_t io_ = nullptr;
  std::string prefix_;           // joined before every name ("" or "a/b/")
  std::string where_;            // "pool P" or "pool P, namespace N" for messages
  std::uint64_t part_size_ = DEFAULT_PART_SIZE;
};

#endif
