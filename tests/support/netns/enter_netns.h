#pragma once
// Moves the calling thread into a named network namespace for the lifetime of
// the object and back afterwards, also when a failed assertion leaves the
// scope early. Objects created meanwhile (sockets, netlink handles, TUN
// devices) stay bound to the namespace they were created in.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

namespace harbrix::netns {

class EnterNetns {
 public:
  explicit EnterNetns(const std::string& name) {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~EnterNetns() {
    if (entered_) ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
  }
  EnterNetns(const EnterNetns&) = delete;
  EnterNetns& operator=(const EnterNetns&) = delete;

  bool entered() const { return entered_; }

 private:
  int original_ = -1;
  bool entered_ = false;
};

}  // namespace harbrix::netns
