#pragma once
// A FUSE file system of one empty file whose server answers the flushes of
// one account and never another's: every close() of the file runs a flush,
// and the closing thread waits for its answer, after a signal without
// interruption, until the server ends. Asked to, it also caches writes in
// the kernel and never answers a write: then, once the file has a page not
// yet written, the last close of any open of it waits so too, flush or not.
// What an ordinary user can mount, so what an attack on netextd may pass it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>

namespace harbrix::testing {

class StallingFuse {
 public:
  // For `answeredUid`: the flushes of every account are answered.
  static constexpr uid_t kEveryone = static_cast<uid_t>(-1);

  // Mounts a new file system on a folder made below `dir` (root only),
  // served by a process of its own; mounted() is false when it cannot be.
  StallingFuse(const std::filesystem::path& dir, uid_t answeredUid, bool stallWrites = false);
  // Ends the server, which ends every wait for it, and unmounts.
  ~StallingFuse();
  StallingFuse(const StallingFuse&) = delete;
  StallingFuse& operator=(const StallingFuse&) = delete;

  bool mounted() const { return server_ > 0; }
  // Readable and writable by everyone.
  std::filesystem::path file() const { return mountPoint_ / "file"; }
  // The flushes left unanswered so far.
  int unansweredFlushes();
  // The opens of the file whose last reference went (each open's last close).
  int releases();
  // Waits until as many flushes were left unanswered, or as many opens
  // released; the limit only turns a hang into a failure.
  bool waitFor(int unansweredFlushes, int releases,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  // Takes in what the server reported, waiting at most `timeoutMs`.
  void collect(int timeoutMs);

  std::filesystem::path mountPoint_;
  pid_t server_ = -1;
  int events_ = -1;  // what the server reports, a byte per event
  int unanswered_ = 0;
  int released_ = 0;
};

}  // namespace harbrix::testing
