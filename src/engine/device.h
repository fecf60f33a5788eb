#pragma once
// harbrix::engine::Device: one WireGuard interface with the obfuscation
// parameters, running on a Tun and a Bind.
//
// Threads: the Device owns its threads (a TUN reader, one receiver per
// receive function of the Bind, one crypto worker per core, a sender, a TUN
// writer, a handshake worker and a timer thread). Every public member
// function is thread-safe and may be called from any other thread (an Asio
// loop, say); none may be called from inside a Tun or Bind callback.
//
// Lifecycle (an explicit state machine):
//   Down   -- constructed; configuration is accepted, no socket is open,
//             packets read from the Tun are dropped.
//   Up     -- up() opened the Bind on the configured listen_port; handshakes
//             and data flow.
//   Closed -- close() (or the destructor) stopped every thread and released
//             the Tun and the Bind; every call after it fails with -ENODEV
//             (ipcGet returns "errno=-19\n").
// Down <-> Up any number of times; down() forgets every session key.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "engine/bind.h"
#include "engine/clock.h"
#include "engine/tun.h"
#include "shared/secret.h"

namespace harbrix::engine {

class DeviceCore;

class Device {
 public:
  // The clock defaults to SystemClock. Starts the packet threads; the Device
  // is Down until up().
  Device(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind,
         std::shared_ptr<Clock> clock = nullptr);
  ~Device();  // close()
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies "key=value\n" lines of the userspace configuration protocol
  // (the body of a "set=1" request, without the "set=1" line and without the
  // closing empty line; an empty line ends the text early). Device keys:
  // private_key, listen_port, fwmark, replace_peers, jc, jmin, jmax, s1..s4,
  // h1..h4 ("N" or "A-B"), i1..i5, rekey_after_time, rekey_timeout,
  // reject_after_time, keepalive_timeout (seconds), max_handshake_attempts
  // (retries of an unanswered initiation before the peer's queued packets
  // are dropped),
  // disable_cookies (0/1), header_protection_key, content_padding_addition,
  // random_trailers (refused when turned on). Peer keys after public_key:
  // remove, update_only, preshared_key, endpoint,
  // persistent_keepalive_interval, replace_allowed_ips, allowed_ip,
  // protocol_version.
  // The whole text is checked before anything is applied: on error nothing
  // changes. Returns 0, or a negative errno for the "errno=" reply:
  // -EINVAL (malformed or inconsistent), -EPROTO (bad protocol_version),
  // -EOPNOTSUPP (a key this engine does not support turned on),
  // -EADDRINUSE (listen_port taken), -ENODEV (closed). When `message` is
  // given it receives a one-line explanation (never containing a key).
  int ipcSet(std::string_view text, std::string* message = nullptr);

  // The runtime text of a "get=1" request: private_key, listen_port, fwmark,
  // then per peer public_key, preshared_key, protocol_version, endpoint,
  // last_handshake_time_sec/_nsec, tx_bytes, rx_bytes,
  // persistent_keepalive_interval, allowed_ip...; ends with "errno=0\n"
  // (without the final empty line of the socket framing). It holds the
  // private and preshared keys.
  Secret ipcGet();

  // Opens the Bind (on the configured port) and starts handshaking.
  // Returns 0 or a negative errno.
  int up();
  // Closes the Bind and forgets every session. Returns 0 or a negative errno.
  int down();
  // Rebinds after a network change: closes and reopens the Bind on the same
  // port when Up (a no-op when Down). Returns 0 or a negative errno.
  int bindUpdate();
  // Stops every thread, closes the Tun and the Bind and wipes all keys.
  // Idempotent; joins the engine's threads, so never call it from a Tun or
  // Bind callback.
  void close();

  // Blocks until the device has nothing left to do: no packet or datagram
  // waits in the Tun or the Bind or travels between its threads, no handshake
  // is queued, and the timer thread sleeps with no deadline due on the clock.
  // Tests use it (with the in-memory seams and a ManualClock) to know that
  // every effect of what they did has happened before they look, or move
  // time on. Over seams that cannot tell what they hold (Tun::drained) it
  // covers the engine's own threads only. Returns false when `limit` (real
  // time) passed first; true at once once the device is closed.
  bool waitIdle(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<DeviceCore> core_;
};

}  // namespace harbrix::engine
