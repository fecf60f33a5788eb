/*
 * Checks how parseServiceOptions treats arguments: a bad list gives no options, leaves the help
 * flag false and sets one exact message naming the flag, and the value when one was given; --help
 * gives no options with help set; a good list fills the named fields and defaults the rest.
 */
#include "platform/service/service_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbrix::platform {
namespace {

TEST(ServiceOptions, UsageErrorsNameTheArgumentAndTellUnknownFromMissing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      // An unknown flag is unknown wherever it stands, last included.
      {{"--sock", "/run/x.sock"}, "unknown option --sock"},
      {{"--state-dir", "/var/lib/x", "--verbose"}, "unknown option --verbose"},
      {{"-x"}, "unknown option -x"},
      {{"stray"}, "unexpected argument stray"},
      // A known flag without its value.
      {{"--socket"}, "missing value for --socket"},
      {{"--state-dir", "/var/lib/x", "--interface"}, "missing value for --interface"},
      // Values that are wrong name the flag and the value.
      {{"--interface", "bad name"}, "invalid interface name for --interface: bad name"},
      {{"--stop-timeout-ms", "0"}, "invalid --stop-timeout-ms: 0"},
      {{"--settings-timeout-ms", "5s"}, "invalid --settings-timeout-ms: 5s"},
      {{"--registry-dir", "relative/dir"},
       "--registry-dir needs an absolute path, not 'relative/dir'"},
      {{"--applications-dir", "Applications"},
       "--applications-dir needs an absolute path, not 'Applications'"},
      {{"--group", "a:b"}, "invalid group name for --group: a:b"},
      {{"--group", ""}, "invalid group name for --group: "},
      {{"--provider-user", "a/b"}, "invalid account name for --provider-user: a/b"},
      {{"--hello-timeout-ms", "-1"}, "invalid --hello-timeout-ms: -1"},
      {{"--start-timeout-ms", "x"}, "invalid --start-timeout-ms: x"},
  };
  for (const auto& c : cases) {
    // Starts true so each case also proves the parser clears it on a usage error.
    bool help = true;
    std::string error;
    // The expected message is streamed on failure so a failing case names itself.
    EXPECT_FALSE(parseServiceOptions(c.args, &help, &error).has_value()) << c.error;
    EXPECT_FALSE(help) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

TEST(ServiceOptions, HelpAndValidOptions) {
  bool help = false;
  std::string error;
  // The socket pair before it is valid, yet --help alone decides: no options, help set.
  EXPECT_FALSE(parseServiceOptions({"--socket", "/run/x.sock", "--help"}, &help, &error));
  EXPECT_TRUE(help);

  // "250" becomes 250 ms.
  const auto options = parseServiceOptions(
      {"--socket", "/run/x.sock", "--interface", "hx1", "--stop-timeout-ms", "250"}, &help, &error);
  ASSERT_TRUE(options.has_value()) << error;
  EXPECT_FALSE(help);
  EXPECT_EQ(options->socketPath, "/run/x.sock");
  EXPECT_EQ(options->interfaceName, "hx1");
  EXPECT_EQ(options->stopTimeout, std::chrono::milliseconds(250));
  // Not given on the command line, so these come from the parser's defaults.
  EXPECT_EQ(options->stateDir, "/var/lib/netextd");
  EXPECT_EQ(options->group, "harbrix");
  EXPECT_EQ(options->providerUser, "harbrix-tunnel");
  EXPECT_EQ(options->applicationsDir, "/Applications");
  // On unless turned off; the bare flag below takes no value and clears it.
  EXPECT_TRUE(options->kernelRefusesDescriptors);
  const auto without = parseServiceOptions({"--no-kernel-descriptor-refusal"}, &help, &error);
  ASSERT_TRUE(without.has_value()) << error;
  EXPECT_FALSE(without->kernelRefusesDescriptors);
}

}  // namespace
}  // namespace harbrix::platform
