// The set text: the parser alone, then the whole set path of a Device (not
// up, so no socket opens) followed by get, after which the device is put
// back to its starting state.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "channel_bind.h"
#include "channel_tun.h"
#include "engine/config_text.h"
#include "engine/device.h"

using namespace harbrix::engine;

namespace {

constexpr std::string_view kReset =
    "replace_peers=true\njc=0\njmin=0\njmax=0\ns1=0\ns2=0\ns3=0\ns4=0\nh1=1\nh2=2\nh3=3\nh4=4\n"
    "i1=\ni2=\ni3=\ni4=\ni5=\n";

Device& device() {
  static auto network = ChannelNetwork::create();
  static auto link = TunLink::create();
  static Device d(link->makeTun(), network->makeBind(*Endpoint::parse("192.0.2.1:0")),
                  std::make_shared<ManualClock>());
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ConfigChange change;
  if (!parseConfigText(text, change)) {
    const auto o = change.obfuscationOver(Obfuscation{});
    (void)o.validate();
  }
  std::string message;
  Device& d = device();
  if (d.ipcSet(text, &message) == 0) {
    const harbrix::Secret got = d.ipcGet();
    if (!got.view().ends_with("errno=0\n")) __builtin_trap();
  }
  if (d.ipcSet(kReset) != 0) __builtin_trap();
  return 0;
}
