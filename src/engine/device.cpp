#include "engine/device.h"

#include <cerrno>
#include <mutex>

namespace harbrix::engine {

// Placeholder core: holds the seams until the protocol lands.
class DeviceCore {
 public:
  DeviceCore(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, std::shared_ptr<Clock> clock)
      : tun_(std::move(tun)), bind_(std::move(bind)), clock_(std::move(clock)) {}
  std::mutex mutex;
  std::unique_ptr<Tun> tun_;
  std::unique_ptr<Bind> bind_;
  std::shared_ptr<Clock> clock_;
  bool closed = false;
};

Device::Device(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, std::shared_ptr<Clock> clock)
    : core_(std::make_unique<DeviceCore>(std::move(tun), std::move(bind),
                                         clock ? std::move(clock) : std::make_shared<SystemClock>())) {}

Device::~Device() { close(); }

int Device::ipcSet(std::string_view, std::string* message) {
  if (message) *message = "not implemented yet";
  return -EOPNOTSUPP;
}

std::string Device::ipcGet() { return "errno=0\n"; }
int Device::up() { return 0; }
int Device::down() { return 0; }
int Device::bindUpdate() { return 0; }

void Device::close() {
  std::lock_guard lock(core_->mutex);
  if (core_->closed) return;
  core_->closed = true;
  if (core_->bind_) core_->bind_->close();
  if (core_->tun_) core_->tun_->close();
}

}  // namespace harbrix::engine
