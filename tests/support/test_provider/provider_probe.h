#pragma once
// What a process can do to root's things. The test provider runs it on
// request inside netextd; a test runs the same as root beside it, which shows
// that each attempt can succeed.

#include <nlohmann/json.hpp>

namespace harbrix::testing {

// `targets`, every key optional:
//   "read":      a file only root may read; it is read
//   "append":    a root-owned file others may only read; a byte is appended
//   "chmod":     a root-owned file; it is made 0666
//   "create":    a root-owned folder; a file is made in it
//   "createIn":  a folder anyone may write (like /tmp); a file is made in it
//   "signal":    the pid of a root process; it is sent signal 0, which the
//                kernel permits exactly when it would permit a kill
//   "ipRule":    true: an ip rule is added (and removed again) with ip
//   "ipRoute":   true: an ip route is added (and removed again) with ip
//   "packetSocket": true: a packet socket is opened, which would read and
//                send whole frames of any device of the namespace
//   "rawSocket": true: a raw IPv4 socket is opened, which would read every
//                UDP datagram and send one from any source
// The answer has the same keys, each true when the attempt succeeded.
nlohmann::json runProbe(const nlohmann::json& targets);

}  // namespace harbrix::testing
