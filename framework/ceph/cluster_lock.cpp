/*
 * Takes, renews and releases an exclusive librados lock on one object, whose cookie is the text of
 * a Lock_Owner naming this host, process and job. lock tries rados_lock_exclusive; when the lock
 * is busy, holder_i reads the current cookie, and a holder on this host whose process has gone is
 * broken and the take retried once. A taken lock starts renew_loop_i on its own thread, which
 * retakes it with MUST_RENEW every third of the time to live until unlock sets stop_ under mutex_
 * and wakes it. The object's extended attributes are read and written through the same io context.
 */
#include "framework/ceph/cluster_lock.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include <ace/Log_Msg.h>

#include "framework/ceph/librados_wrapper.h"
#include "framework/ceph/rados_connection.h"

namespace ceph {

using details::error_text;

namespace {

const char LOCK_NAME[] = "cloudos.job";
const char LOCK_DESCRIPTION[] = "a cloudos backup or restore job";
// Largest attribute value: set_attr refuses longer values and get_attr reads into a buffer of this
// size.
const std::size_t MAX_ATTR = 4096;

std::string host_name() {
  // Passing the size minus one leaves a terminating zero even when the name is truncated.
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown-host";
  return name;
}

// Start time of process `pid` in clock ticks after boot (field 22 of its
// stat file); 0 when it cannot be read.
std::uint64_t process_start(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces or ')', so the fields are taken after its last
  // ')'; for "1234 (a b) S 1 ..." the stream starts at "S".
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Fields after the name start at 3 (state); the start time is field 22.
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

}  // namespace

std::string Lock_Owner::text() const {
  // Example: host "h", pid 42, start 900 and job "j" give "h|42|900|j".
  return host + "|" + std::to_string(pid) + "|" + std::to_string(start) + "|" + job;
}

// Splits at the first three '|', so the job may itself hold '|': "h|42|900|a|b" gives job "a|b".
// An empty host, fewer than three separators, a number with trailing characters, a pid of 0 or
// less, or a number stol/stoull rejects all give false.
bool Lock_Owner::parse(const std::string& text, Lock_Owner& owner) {
  std::size_t a = text.find('|');
  std::size_t b = a == std::string::npos ? a : text.find('|', a + 1);
  std::size_t c = b == std::string::npos ? b : text.find('|', b + 1);
  if (c == std::string::npos || a == 0) return false;
  try {
    std::size_t used = 0;
    std::string pid = text.substr(a + 1, b - a - 1);
    std::string start = text.substr(b + 1, c - b - 1);
    owner.pid = std::stol(pid, &used);
    if (used != pid.size() || owner.pid <= 0) return false;
    owner.start = std::stoull(start, &used);
    if (used != start.size()) return false;
  } catch (const std::exception&) {
    return false;
  }
  // pid and start may already be written when a later check returns false; lock() resets holder in
  // that case.
  owner.host = text.substr(0, a);
  owner.job = text.substr(c + 1);
  return true;
}

Lock_Owner Lock_Owner::self(const std::string& job) {
  Lock_Owner owner;
  owner.host = host_name();
  owner.pid = static_cast<long>(::getpid());
  owner.start = process_start(owner.pid);
  owner.job = job;
  return owner;
}

// A holder on another host is never judged gone. Here, kill with signal 0 failing with ESRCH means
// no such process; otherwise a different start time means the pid was reused. An unreadable start
// time (0) counts as still running.
bool Lock_Owner::gone_here() const {
  if (host != host_name()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  std::uint64_t now = process_start(pid);
  return now != 0 && now != start;
}

bool Lock_Owner::is_self() const {
  return host == host_name() && pid == static_cast<long>(::getpid()) && start == process_start(pid);
}

Cluster_Lock::~Cluster_Lock() { unlock(); }

bool Cluster_Lock::open_i(const std::shared_ptr<details::Rados_Connection>& connection, const std::string& pool,
                          const std::string& oid) {
  // Reopening releases any lock held on the previous object.
  unlock();
  io_ = connection->io_context(pool);
  if (io_ == nullptr) return false;
  connection_ = connection;
  pool_ = pool;
  oid_ = oid;
  return true;
}

int Cluster_Lock::take_i(std::uint8_t flags) {
  struct timeval duration {};
  // The lock expires ttl_ seconds after each take or renewal unless renewed again.
  duration.tv_sec = ttl_;
  return Librados_Wrapper::instance().rados_lock_exclusive(io_, oid_.c_str(), LOCK_NAME, cookie_.c_str(),
                                                           LOCK_DESCRIPTION, &duration, flags);
}

bool Cluster_Lock::holder_i(std::string& client, std::string& cookie) const {
  // Only the first locker's client and cookie are kept; an exclusive lock has at most one holder.
  std::vector<char> tag(256), clients(4096), cookies(4096), addrs(4096);
  size_t tag_len = tag.size(), clients_len = clients.size(), cookies_len = cookies.size(), addrs_len = addrs.size();
  int exclusive = 0;
  ssize_t n = Librados_Wrapper::instance().rados_list_lockers(io_, oid_.c_str(), LOCK_NAME, &exclusive, tag.data(),
                                                             &tag_len, clients.data(), &clients_len, cookies.data(),
                                                             &cookies_len, addrs.data(), &addrs_len);
  // Zero lockers means the lock went away between the failed take and the listing.
  if (n <= 0) {
    if (n < 0) {
      ACE_ERROR((LM_ERROR, "Failed to list the holders of lock %s/%s: %s.\n", pool_.c_str(), oid_.c_str(),
                 error_text(static_cast<int>(n)).c_str()));
    }
    return false;
  }
  // strnlen bounds the copy in case the buffer holds no terminating zero.
  client.assign(clients.data(), strnlen(clients.data(), clients.size()));
  cookie.assign(cookies.data(), strnlen(cookies.data(), cookies.size()));
  return true;
}

Cluster_Lock::Result Cluster_Lock::lock(const std::string& job, int ttl_seconds, Lock_Owner& holder) {
  if (io_ == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to take a cluster lock: no object to lock.\n"));
    return FAILED;
  }
  if (held_) return TAKEN;
  // A time to live of 0 or less becomes 60 seconds, so renewals come every 20 seconds.
  ttl_ = ttl_seconds > 0 ? ttl_seconds : 60;
  // The cookie identifies this process and job; unlock releases with the same cookie.
  cookie_ = Lock_Owner::self(job).text();
  lost_ = false;
  // At most two takes: the second follows a holder that vanished or a stale lock that was broken.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int r = take_i(0);
    if (r == 0) {
      held_ = true;
      stop_ = false;
      renewer_ = std::thread([this] { renew_loop_i(); });
      return TAKEN;
    }
    // EBUSY or EEXIST mean the lock is held; any other error gives FAILED.
    if (r != -EBUSY && r != -EEXIST) {
      ACE_ERROR((LM_ERROR, "Failed to take lock %s/%s: %s.\n", pool_.c_str(), oid_.c_str(), error_text(r).c_str()));
      return FAILED;
    }
    std::string client, cookie;
    if (!holder_i(client, cookie)) continue;  // released or expired meanwhile: try again
    // A cookie not in Lock_Owner form is returned whole as the job, with the other fields empty.
    if (!Lock_Owner::parse(cookie, holder)) {
      holder = Lock_Owner();
      holder.job = cookie;
      return BUSY;
    }
    // A stale holder is broken only on the first attempt, so a lock busy again after the break
    // gives BUSY rather than another round.
    if (attempt > 0 || !holder.gone_here()) return BUSY;
    ACE_DEBUG((LM_WARNING, "Breaking lock %s/%s of job %s: its process %d on this host is gone.\n", pool_.c_str(),
               oid_.c_str(), holder.job.c_str(), static_cast<int>(holder.pid)));
    r = Librados_Wrapper::instance().rados_break_lock(io_, oid_.c_str(), LOCK_NAME, client.c_str(), cookie.c_str());
    // ENOENT means the lock went away meanwhile, which counts as broken.
    if (r < 0 && r != -ENOENT) {
      ACE_ERROR((LM_ERROR, "Failed to break lock %s/%s: %s.\n", pool_.c_str(), oid_.c_str(), error_text(r).c_str()));
      return FAILED;
    }
  }
  return BUSY;
}

void Cluster_Lock::renew_loop_i() {
  // mutex_ is held around the stop_ check and the wait so unlock's notification cannot slip
  // between them; it is dropped around the cluster call so unlock is not blocked by it.
  std::unique_lock<std::mutex> guard(mutex_);
  while (!stop_) {
    // Example: a ttl of 60 renews every 20 seconds; a ttl below 3 still waits at least 1 second.
    wake_.wait_for(guard, std::chrono::seconds(std::max(1, ttl_ / 3)));
    if (stop_) break;
    guard.unlock();
    int r = take_i(LIBRADOS_LOCK_FLAG_MUST_RENEW);
    guard.lock();
    // The loss is logged once; the loop keeps renewing and lost_ stays set.
    if (r < 0 && !lost_.exchange(true)) {
      ACE_ERROR((LM_ERROR, "Failed to renew lock %s/%s: %s; it may be another job's by now.\n", pool_.c_str(),
                 oid_.c_str(), error_text(r).c_str()));
    }
  }
}

void Cluster_Lock::unlock() {
  // The renewer is stopped and joined before the release, so no renewal can retake the lock
  // afterwards.
  if (renewer_.joinable()) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    renewer_.join();
  }
  if (held_ && io_ != nullptr) {
    int r = Librados_Wrapper::instance().rados_unlock(io_, oid_.c_str(), LOCK_NAME, cookie_.c_str());
    if (r < 0 && r != -ENOENT) {
      ACE_ERROR((LM_ERROR, "Failed to release lock %s/%s: %s.\n", pool_.c_str(), oid_.c_str(), error_text(r).c_str()));
    }
  }
  // held_ is cleared even when the release failed.
  held_ = false;
}

bool Cluster_Lock::get_attr(const std::string& name, std::string& value, bool& exists) const {
  exists = false;
  std::vector<char> buffer(MAX_ATTR);
  int r = Librados_Wrapper::instance().rados_getxattr(io_, oid_.c_str(), name.c_str(), buffer.data(), buffer.size());
  // A missing attribute or a missing object is not an error.
  if (r == -ENODATA || r == -ENOENT) return true;
  if (r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to read attribute %s of %s/%s: %s.\n", name.c_str(), pool_.c_str(), oid_.c_str(),
               error_text(r).c_str()));
    return false;
  }
  // A non-negative r is the value's length.
  value.assign(buffer.data(), static_cast<std::size_t>(r));
  exists = true;
  return true;
}

bool Cluster_Lock::set_attr(const std::string& name, const std::string& value) {
  // Longer values are refused without a log, so get_attr can always read a stored value back
  // whole.
  if (value.size() > MAX_ATTR) return false;
  int r = Librados_Wrapper::instance().rados_setxattr(io_, oid_.c_str(), name.c_str(), value.data(), value.size());
  if (r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to write attribute %s of %s/%s: %s.\n", name.c_str(), pool_.c_str(), oid_.c_str(),
               error_text(r).c_str()));
    return false;
  }
  return true;
}

bool Cluster_Lock::remove_attr(const std::string& name) {
  int r = Librados_Wrapper::instance().rados_rmxattr(io_, oid_.c_str(), name.c_str());
  if (r < 0 && r != -ENODATA && r != -ENOENT) {
    ACE_ERROR((LM_ERROR, "Failed to remove attribute %s of %s/%s: %s.\n", name.c_str(), pool_.c_str(), oid_.c_str(),
               error_text(r).c_str()));
    return false;
  }
  return true;
}

}  // namespace ceph
