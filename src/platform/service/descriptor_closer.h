#pragma once
// Closes descriptors that came from clients, off the service loop. Closing can
// wait for as long as the file's owner likes: a TCP socket with a long
// SO_LINGER and unsent data, a file on a FUSE mount that never answers, or a
// Unix socket whose queue holds such descriptors. The loop must never wait.

#include <functional>
#include <memory>

#include "shared/unique_fd.h"

namespace harbrix::platform {

class DescriptorCloser {
 public:
  DescriptorCloser();
  // Leaves the threads to finish (or to end with the process): a close it waits
  // in must not hold the service's shutdown.
  ~DescriptorCloser();
  DescriptorCloser(const DescriptorCloser&) = delete;
  DescriptorCloser& operator=(const DescriptorCloser&) = delete;

  // Closes `fd` on one of a few closing threads.
  void close(UniqueFd fd);
  // The same as a function that stays valid after this object is gone.
  std::function<void(UniqueFd)> closer() const;

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
};

}  // namespace harbrix::platform
