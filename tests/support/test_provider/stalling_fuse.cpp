/*
 * Mounts a minimal FUSE file system, a root folder holding one file, and serves it from a forked
 * child that speaks the kernel protocol directly on /dev/fuse. The server answers most requests at
 * once but leaves flushes of other uids unanswered, and with stallWrites every write too, so
 * closes or writes on the mount block until it dies. It reports each held flush and each release
 * of the file as one byte on a pipe; collect reads those bytes into the counters that
 * unansweredFlushes, releases and waitFor read. The destructor kills the server before it detaches
 * the mount, ending every wait on it.
 */
#include "stalling_fuse.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace harbrix::testing {

namespace {

// One byte per event on the report pipe.
constexpr char kUnansweredFlush = 'u';
constexpr char kRelease = 'r';
// Node of the only file; the root has FUSE_ROOT_ID.
constexpr std::uint64_t kFileNode = 2;

// len covers header and body, error is 0 or a negative errno, and unique names the request
// answered; without a body only the header is written.
void reply(int device, std::uint64_t unique, int error, const void* body = nullptr,
           std::size_t size = 0) {
  fuse_out_header header{};
  header.len = static_cast<std::uint32_t>(sizeof header + size);
  header.error = error;
  header.unique = unique;
  iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(body), size}};
  // An answer to a request that was given up fails; nothing to do about it.
  (void)::writev(device, parts, size > 0 ? 2 : 1);
}

// The root is a 0755 folder with two links, any other node a 0666 file of size 0.
fuse_attr attributes(std::uint64_t node) {
  fuse_attr attr{};
  attr.ino = node;
  attr.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0666);
  attr.nlink = node == FUSE_ROOT_ID ? 2 : 1;
  attr.blksize = 4096;
  return attr;
}

// The server: forked, so only system calls. It holds nothing of the test's
// but the device and the report pipe, so that its death alone ends the file
// system and with it every wait for an answer.
[[noreturn]] void serve(int device, int events, uid_t answeredUid, bool stallWrites) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Closes all but the two descriptors: with device 5 and events 8 it closes 0 to 4, 6 to 7 and 9
  // upward.
  const unsigned low = static_cast<unsigned>(device < events ? device : events);
  const unsigned high = static_cast<unsigned>(device < events ? events : device);
  if (low > 0) ::close_range(0, low - 1, 0);
  if (high > low + 1) ::close_range(low + 1, high - 1, 0);
  ::close_range(high + 1, ~0U, 0);
  // At least FUSE_MIN_READ_BUFFER, as reads from the device require, plus room for a write of
  // max_write bytes.
  static char request[FUSE_MIN_READ_BUFFER + 65536];
  for (;;) {
    const ssize_t n = ::read(device, request, sizeof request);
    if (n < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN)) continue;
    // A failed or short read, as when the mount is gone, ends the server.
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) ::_exit(0);
    const auto* in = reinterpret_cast<const fuse_in_header*>(request);
    const char* body = request + sizeof *in;
    switch (in->opcode) {
      case FUSE_INIT: {
        const auto* init = reinterpret_cast<const fuse_init_in*>(body);
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = init->max_readahead;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.max_write = 65536;
        out.time_gran = 1;
        // With the writeback cache the kernel holds writes in its cache and sends them later,
        // where they then stall.
        if (stallWrites) out.flags = FUSE_WRITEBACK_CACHE;
        reply(device, in->unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_LOOKUP: {
        // Only the name "file" under the root exists; the name follows the header, terminated by a
        // zero byte.
        if (in->nodeid != FUSE_ROOT_ID || std::strcmp(body, "file") != 0) {
          reply(device, in->unique, -ENOENT);
          break;
        }
        fuse_entry_out out{};
        out.nodeid = kFileNode;
        out.generation = 1;
        // An hour's validity spares repeated lookups and getattrs.
        out.entry_valid = 3600;
        out.attr_valid = 3600;
        out.attr = attributes(kFileNode);
        reply(device, in->unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_GETATTR:
      case FUSE_SETATTR: {
        fuse_attr_out out{};
        out.attr_valid = 3600;
        out.attr = attributes(in->nodeid);
        reply(device, in->unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_OPEN:
      case FUSE_OPENDIR: {
        fuse_open_out out{};
        out.fh = 1;
        reply(device, in->unique, 0, &out, sizeof out);
        break;
      }
      // Empty answers: the file reads as empty, the folder lists nothing.
      case FUSE_READ:
      case FUSE_READDIR:
        reply(device, in->unique, 0);
        break;
      case FUSE_WRITE: {
        // Left unanswered: the writer waits until the server dies.
        if (stallWrites) break;
        fuse_write_out out{};
        out.size = reinterpret_cast<const fuse_write_in*>(body)->size;
        reply(device, in->unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_FLUSH:
        // Answered with success, never "not implemented": that answer would
        // spare every later close its flush.
        if (answeredUid == StallingFuse::kEveryone || in->uid == answeredUid) {
          reply(device, in->unique, 0);
        } else {
          (void)::write(events, &kUnansweredFlush, 1);
        }
        break;
      case FUSE_RELEASE:
        // Releases of the root folder are not reported.
        if (in->nodeid == kFileNode) (void)::write(events, &kRelease, 1);
        reply(device, in->unique, 0);
        break;
      case FUSE_RELEASEDIR:
      case FUSE_DESTROY:
        reply(device, in->unique, 0);
        break;
      // Forgets take no answer in the protocol, and ignoring interrupts keeps stalled requests
      // stalled.
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        break;  // never answered
      default:
        reply(device, in->unique, -ENOSYS);
        break;
    }
  }
}

}  // namespace

StallingFuse::StallingFuse(const std::filesystem::path& dir, uid_t answeredUid, bool stallWrites)
    : mountPoint_(dir / "stalling-fuse") {
  std::error_code ec;
  std::filesystem::create_directory(mountPoint_, ec);
  const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  int pipe[2];
  if (device < 0 || ::pipe2(pipe, O_CLOEXEC) != 0) {
    if (device >= 0) ::close(device);
    return;
  }
  // fd names the device for this mount, rootmode is an octal folder mode, and allow_other lets
  // other uids use the mount.
  const std::string options =
      "fd=" + std::to_string(device) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
  if (::mount("harbrix-stall", mountPoint_.c_str(), "fuse.harbrix-stall", MS_NOSUID | MS_NODEV,
              options.c_str()) != 0) {
    ::close(device);
    ::close(pipe[0]);
    ::close(pipe[1]);
    return;
  }
  const pid_t pid = ::fork();
  // serve never returns.
  if (pid == 0) serve(device, pipe[1], answeredUid, stallWrites);
  // From here the server holds the only copy of the device.
  ::close(device);
  ::close(pipe[1]);
  events_ = pipe[0];
  // Without a server nothing would answer the mount, so it is detached at once.
  if (pid < 0) {
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
    return;
  }
  server_ = pid;
}

StallingFuse::~StallingFuse() {
  // Killing first ends every wait on the mount before it is detached.
  if (server_ > 0) {
    ::kill(server_, SIGKILL);
    ::waitpid(server_, nullptr, 0);
  }
  ::umount2(mountPoint_.c_str(), MNT_DETACH);
  std::error_code ec;
  std::filesystem::remove(mountPoint_, ec);
  if (events_ >= 0) ::close(events_);
}

void StallingFuse::collect(int timeoutMs) {
  pollfd p{events_, POLLIN, 0};
  // Only the first poll waits timeoutMs; later ones take 0, so what is queued is drained without
  // waiting again.
  while (events_ >= 0 && ::poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN)) {
    char reported[64];
    const ssize_t n = ::read(events_, reported, sizeof reported);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      unanswered_ += reported[i] == kUnansweredFlush ? 1 : 0;
      released_ += reported[i] == kRelease ? 1 : 0;
    }
    timeoutMs = 0;
  }
}

int StallingFuse::unansweredFlushes() {
  collect(0);
  return unanswered_;
}

int StallingFuse::releases() {
  collect(0);
  return released_;
}

// Alternates a drain with a wait for the time left: with a 1000 ms limit and one event at 300 ms,
// collect returns after reading it and the counts are checked again.
bool StallingFuse::waitFor(int unansweredFlushes, int releases, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    collect(0);
    if (unanswered_ >= unansweredFlushes && released_ >= releases) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    collect(static_cast<int>(left.count()));
  }
}

}  // namespace harbrix::testing
