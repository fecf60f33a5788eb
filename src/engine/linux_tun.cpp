/*
 * Drives a Linux TUN device for the engine. create() registers a new interface through
 * /dev/net/tun, and adopt() checks a descriptor it is handed; both end in the private constructor,
 * which adds an eventfd for waking a blocked reader and a datagram socket for interface ioctls.
 * read() works non-blocking: with virtio-net headers each raw read lands in raw_ and super-packets
 * are cut by segmenter_, whose leftover segments are drained first on the next call. write() sends
 * packets one by one, or with headers puts a header in the caller's headroom or merges a run of
 * segments through coalescer_. close() only sets a flag and wakes the reader; the descriptors live
 * until destruction.
 */
#include "engine/linux_tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace harbrix::engine {
namespace {

// raw_ must hold one header plus the largest packet the device may hand over, super-packets
// included.
constexpr std::size_t kRawSize = kVnetHeaderSize + kMaxPacketSize;

// Returns the MTU or a negative errno; callers accept only a positive result.
int interfaceMtu(int controlFd, const std::string& name) {
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(controlFd, SIOCGIFMTU, &request) != 0) return -errno;
  return request.ifr_mtu;
}

// Writes one packet (a TUN device takes it whole or not at all), again when
// interrupted. Returns 0 or a negative errno.
int writeWhole(int fd, std::span<const std::uint8_t> packet) {
  ssize_t r;
  do {
    r = ::write(fd, packet.data(), packet.size());
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -errno : 0;
}

}  // namespace

std::unique_ptr<LinuxTun> LinuxTun::create(const std::string& name, const Options& options,
                                           int& error) {
  error = 0;
  // IFNAMSIZ counts the terminating zero, so a name of IFNAMSIZ bytes or more could not fit and
  // gives -EINVAL.
  if (name.empty() || name.size() >= IFNAMSIZ) {
    error = -EINVAL;
    return nullptr;
  }
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    error = -errno;
    return nullptr;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // The header is requested whenever options.offloads is set, even if TSO is refused below, so
  // vnet and offloads can differ.
  request.ifr_flags = IFF_TUN | IFF_NO_PI | (options.offloads ? IFF_VNET_HDR : 0);
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
    error = -errno;
    return nullptr;
  }
  // Without segmentation offload the header stays (and costs nothing);
  // the system then simply never sends super-packets.
  const bool offloads = options.offloads &&
                        ::ioctl(fd.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  std::unique_ptr<LinuxTun> tun(
      new LinuxTun(std::move(fd), request.ifr_name, options.offloads, offloads, options.mtu));
  // The constructor cannot report failure, so a failed eventfd or socket is caught here and always
  // reported as -EMFILE, whatever errno was.
  if (!tun->controlFd_ || !tun->wakeFd_) {
    error = -EMFILE;
    return nullptr;
  }
  if (options.mtu > 0) {
    ifreq mtuRequest{};
    std::strncpy(mtuRequest.ifr_name, tun->name_.c_str(), IFNAMSIZ - 1);
    mtuRequest.ifr_mtu = options.mtu;
    if (::ioctl(tun->controlFd_.get(), SIOCSIFMTU, &mtuRequest) != 0) {
      error = -errno;
      return nullptr;
    }
  }
  return tun;
}

std::unique_ptr<LinuxTun> LinuxTun::adopt(UniqueFd fd, int& error) {
  error = 0;
  ifreq request{};
  if (!fd || ::ioctl(fd.get(), TUNGETIFF, &request) != 0) {
    error = !fd ? -EBADF : -errno;
    return nullptr;
  }
  // ifr_flags is a short; going through unsigned short keeps a set top bit from spreading into the
  // upper bits of flags.
  const unsigned flags = static_cast<unsigned short>(request.ifr_flags);
  if (!(flags & IFF_TUN) || !(flags & IFF_NO_PI)) {
    error = -EINVAL;
    return nullptr;
  }
  const bool vnet = (flags & IFF_VNET_HDR) != 0;
  if (vnet) {
    // The device's header size must be the plain one this code writes.
    int headerSize = 0;
    if (::ioctl(fd.get(), TUNGETVNETHDRSZ, &headerSize) != 0 ||
        headerSize != static_cast<int>(kVnetHeaderSize)) {
      error = -EINVAL;
      return nullptr;
    }
  }
  // When TSO is refused, vnet stays true and offloads false: reads then see only plain packets and
  // writes carry an empty header.
  const bool offloads =
      vnet && ::ioctl(fd.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  std::unique_ptr<LinuxTun> tun(new LinuxTun(std::move(fd), request.ifr_name, vnet, offloads, 0));
  if (!tun->controlFd_ || !tun->wakeFd_) {
    error = -EMFILE;
    return nullptr;
  }
  return tun;
}

LinuxTun::LinuxTun(UniqueFd fd, std::string name, bool vnet, bool offloads, int mtu)
    : fd_(std::move(fd)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      controlFd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
      name_(std::move(name)),
      vnet_(vnet),
      offloads_(offloads),
      mtu_(mtu > 0 ? mtu : 1420) {
  // raw_ is needed only with headers, merged_ only when writes can coalesce.
  if (vnet_) raw_.resize(kRawSize);
  if (offloads_) merged_.resize(kRawSize);
  mtu_ = mtu > 0 ? mtu : LinuxTun::mtu();
}

// The descriptors are closed only by the destructor: closing them in
// close() could let a concurrent read() or write() hit a reused number.
LinuxTun::~LinuxTun() {
  close();
}

void LinuxTun::close() {
  // exchange lets only the first call signal; nothing reads the eventfd, so its count stays
  // nonzero and every later poll in waitReadable sees it.
  if (closed_.exchange(true)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(wakeFd_.get(), &one, sizeof one);
}

int LinuxTun::mtu() const {
  // The MTU may change under us (ip link set mtu); ask the system.
  const int current = interfaceMtu(controlFd_.get(), name_);
  if (current > 0) mtu_ = current;
  return mtu_;
}

// Returns true when the device has data, false once closed or when poll fails with anything but
// EINTR.
bool LinuxTun::waitReadable() {
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
  while (!closed_.load(std::memory_order_relaxed)) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno != EINTR) return false;
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
  return false;
}

void LinuxTun::drainSegments(std::span<const std::span<std::uint8_t>> bufs,
                             std::span<std::size_t> sizes, std::size_t offset, std::size_t& n) {
  while (n < bufs.size() && !segmenter_.done()) {
    const std::size_t length = segmenter_.next(bufs[n].subspan(offset));
    // Resetting the segmenter drops the rest of the super-packet; segments already copied stay
    // delivered.
    if (length == 0) {  // a buffer too small: give up on this super-packet
      segmenter_ = TcpSegmenter{};
      return;
    }
    sizes[n++] = length;
  }
}

void LinuxTun::deliverRaw(std::size_t rawLength, std::span<const std::span<std::uint8_t>> bufs,
                          std::span<std::size_t> sizes, std::size_t offset, std::size_t& n) {
  // Packets that are empty, fail their checksum, or do not fit bufs[n] are dropped without using a
  // buffer, so n is unchanged and read() keeps going.
  if (rawLength <= kVnetHeaderSize) return;
  const VnetHeader header = readVnetHeader(raw_.data());
  std::span<std::uint8_t> packet(raw_.data() + kVnetHeaderSize, rawLength - kVnetHeaderSize);
  if (header.gsoType == kVnetGsoNone) {
    if ((header.flags & kVnetNeedsChecksum) &&
        !completeChecksum(packet, header.csumStart, header.csumOffset))
      return;
    std::span<std::uint8_t> out = bufs[n].subspan(offset);
    if (packet.size() > out.size()) return;
    std::memcpy(out.data(), packet.data(), packet.size());
    sizes[n++] = packet.size();
    return;
  }
  if (!segmenter_.begin(header, packet)) return;  // nothing we can cut: dropped
  drainSegments(bufs, sizes, offset, n);
}

int LinuxTun::read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                   std::size_t offset) {
  if (closed_.load(std::memory_order_relaxed)) return -EBADF;
  if (bufs.empty() || sizes.size() < bufs.size()) return -EINVAL;
  std::size_t n = 0;
  // Segments left by the previous call go out before the device is read again.
  drainSegments(bufs, sizes, offset, n);
  while (n < bufs.size()) {
    ssize_t r;
    if (vnet_) {
      r = ::read(fd_.get(), raw_.data(), raw_.size());
    } else {
      std::span<std::uint8_t> out = bufs[n].subspan(offset);
      r = ::read(fd_.get(), out.data(), out.size());
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      // With n == 0, EAGAIN blocks in waitReadable; if that reports close, the result is -EBADF.
      if (n > 0) break;  // deliver what we have; the error comes back next time
      if (errno == EAGAIN) {
        if (!waitReadable()) return -EBADF;
        continue;
      }
      // The interface was deleted under us: nothing will ever come again,
      // and a transient error would have the engine spin on it.
      if (errno == EBADFD) return -EBADF;
      return -errno;
    }
    if (vnet_) {
      deliverRaw(static_cast<std::size_t>(r), bufs, sizes, offset, n);
      // An unfinished segmenter means bufs filled up; its remaining segments wait for the next
      // read().
      if (!segmenter_.done()) break;  // bufs are full
    } else if (r > 0) {
      sizes[n++] = static_cast<std::size_t>(r);
    }
  }
  return static_cast<int>(n);
}

// Example: three back-to-back segments of one flow, each with full-size payload and no PSH, are
// accepted by begin() and two append() calls, so used is 3 and one frame counts as three written
// packets.
int LinuxTun::writeVnet(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset) {
  int written = 0;
  int lastError = 0;
  std::size_t i = 0;
  while (i < bufs.size()) {
    std::span<const std::uint8_t> packet = bufs[i].subspan(offset);
    std::span<const std::uint8_t> frame;
    std::size_t used = 1;
    if (offloads_ && coalescer_.begin(packet, merged_)) {
      while (i + used < bufs.size() && coalescer_.append(bufs[i + used].subspan(offset))) ++used;
    }
    if (used > 1) {
      frame = coalescer_.finish();
    } else {
      // The virtio-net header goes into the headroom in front of the packet.
      std::uint8_t* start = bufs[i].data() + offset - kVnetHeaderSize;
      writeVnetHeader(VnetHeader{}, start);
      frame = {start, kVnetHeaderSize + packet.size()};
    }
    // A failed frame is not retried; all of its packets count as unwritten and the loop goes on
    // with the next.
    if (const int rc = writeWhole(fd_.get(), frame); rc < 0)
      lastError = rc;
    else
      written += static_cast<int>(used);
    i += used;
  }
  // Any success reports the count; an error is returned only when nothing was written.
  return written > 0 || lastError == 0 ? written : lastError;
}

int LinuxTun::write(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset) {
  if (closed_.load(std::memory_order_relaxed)) return -EBADF;
  // Headroom is needed only for the virtio-net header, so plain devices accept any offset.
  if (offset < kVnetHeaderSize && vnet_) return -EINVAL;
  if (vnet_) return writeVnet(bufs, offset);
  int written = 0;
  int lastError = 0;
  for (const auto& buf : bufs) {
    if (const int rc = writeWhole(fd_.get(), buf.subspan(offset)); rc < 0)
      lastError = rc;
    else
      ++written;
  }
  return written > 0 || lastError == 0 ? written : lastError;
}

}  // namespace harbrix::engine
