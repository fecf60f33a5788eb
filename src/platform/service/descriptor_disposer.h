#pragma once
// The last close of descriptors that clients passed to netextd, on kernels
// whose sockets cannot refuse them (SO_PASSRIGHTS, Linux 6.16 and later).
// Such a close can wait for as long as the file's owner likes: a TCP socket
// with a long SO_LINGER and unsent data, a file on a FUSE mount that never
// answers, or a Unix socket whose queue holds such descriptors, nested as
// deep as the kernel allows. No thread of netextd may wait in one, so netextd
// never makes it: a socket whose queue holds them goes to a helper process
// that closes it.
//
// Every close, not only the last, runs the file's flush, which can wait for a
// FUSE server as long. So netextd never takes a passed descriptor into its
// table (the channels read only what carries none), where its own close, or
// any forked copy's at exit or exec, would flush it; it hands on the socket,
// which has no flush, and closes its copy once the helper holds one.
//
// A helper that stops taking them is killed and replaced; what it still held
// is closed by its exit, which may take as long as it likes, also where no
// signal reaches (a FUSE file's last close can wait for a write so). So at
// most kMaxHelpers exist at once; beyond that, what comes waits in netextd,
// held and never closed, until one of them ends.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>

#include "shared/unique_fd.h"

namespace harbrix::platform {

// Asks the kernel to refuse every descriptor sent to `socket` (SO_PASSRIGHTS
// off, Linux 6.16 and later); false where it cannot, and the socket then
// takes them as before.
bool refusePassedDescriptors(int socket);

class DescriptorDisposer {
 public:
  // The helper that takes descriptors and those replaced that still wait.
  static constexpr std::size_t kMaxHelpers = 4;

  DescriptorDisposer();
  // A helper ends once it has taken everything it was sent (or with netextd).
  // What still waits once the last disposer() is gone goes to one more
  // helper, beyond the bound.
  ~DescriptorDisposer() = default;
  DescriptorDisposer(const DescriptorDisposer&) = delete;
  DescriptorDisposer& operator=(const DescriptorDisposer&) = delete;

  // Starts a helper now rather than at the first descriptor.
  bool start();
  // Hands `fd`, a socket shut down for reading, on to the helper; never
  // blocks. One whose queue holds no descriptor is closed at once. Only a
  // helper that cannot be started, or the bound, leaves it open here, to be
  // handed on with the next one or by resume().
  void dispose(UniqueFd fd);
  // Hands on what waits; for when a helper ended.
  void resume();
  // The same as a function that stays valid after this object is gone.
  std::function<void(UniqueFd)> disposer() const;

 private:
  struct Helper;
  std::shared_ptr<Helper> helper_;
};

}  // namespace harbrix::platform
