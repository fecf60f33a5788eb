/*
 * Tests the resolv.conf backend of the DNS configurator against a file in a private temporary
 * folder. apply writes the tunnel's servers and search domains in place of the file. restore puts
 * back what was there before the first apply: its content and mode, a symlink, or its absence.
 * restore leaves the file alone when something else has rewritten it meanwhile, can run again
 * harmlessly, and touches nothing after a failed apply.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/netconfig/dns_configurator.h"

namespace harbrix::platform::netconfig {
namespace {

namespace fs = std::filesystem;

// A private folder holding the resolv.conf under test; never the host's file.
class ResolvConfBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "harbrix-resolv-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "resolv.conf").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  static void write(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
  }
  // Counts the folder's entries, so a temporary file left behind by a write shows up as an extra
  // one.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  // Interface, two servers, two domains, and the full-tunnel flag set.
  static DnsSettings settings() {
    return {"harbrix0",
            {*parseIpAddress("10.70.0.1"), *parseIpAddress("fd70::1")},
            {"corp.example", "lab.example"},
            true};
  }
  static constexpr const char* kOriginal = "nameserver 192.0.2.53\noptions edns0\n";

  fs::path dir_;
  std::string path_;
};

TEST_F(ResolvConfBackend, ReplacesAFileAndRestoresItWithItsMode) {
  write(path_, kOriginal);
  // A mode other than the default, which restore must bring back.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  auto dns = makeResolvConfConfigurator(path_);
  NetconfigError error;
  ASSERT_TRUE(dns->apply(settings(), &error)) << error.message;

  std::string written = read(path_);
  EXPECT_NE(written.find("nameserver 10.70.0.1\nnameserver fd70::1\n"), std::string::npos)
      << written;
  EXPECT_NE(written.find("search corp.example lab.example\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("192.0.2.53"), std::string::npos) << written;
  EXPECT_EQ(entries(), 1u) << "no temporary file is left beside it";

  // A second apply replaces ours but still restores the first original.
  auto second = settings();
  second.servers = {*parseIpAddress("10.70.0.9")};
  second.searchDomains.clear();
  ASSERT_TRUE(dns->apply(second, &error)) << error.message;
  EXPECT_NE(read(path_).find("nameserver 10.70.0.9\n"), std::string::npos);
  EXPECT_EQ(read(path_).find("search"), std::string::npos);

  // Restores the content seen before the first apply, not the first apply's output.
  dns->restore();
  EXPECT_EQ(read(path_), kOriginal);
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  dns->restore();  // idempotent
  EXPECT_EQ(read(path_), kOriginal);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ResolvConfBackend, KeepsASymlinkTargetUntouchedAndPutsTheLinkBack) {
  std::string target = (dir_ / "stub-resolv.conf").string();
  write(target, kOriginal);
  // A relative link, so the check below can compare its exact target text.
  ASSERT_EQ(::symlink("stub-resolv.conf", path_.c_str()), 0);
  {
    auto dns = makeResolvConfConfigurator(path_);
    NetconfigError error;
    ASSERT_TRUE(dns->apply(settings(), &error)) << error.message;
    // apply puts a regular file at the path instead of writing through the link.
    EXPECT_FALSE(fs::is_symlink(path_));
    EXPECT_EQ(read(target), kOriginal) << "the link's target is never written";
  }  // destruction restores
  ASSERT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(fs::read_symlink(path_), "stub-resolv.conf");
  EXPECT_EQ(read(target), kOriginal);
  // Only the link and its target remain.
  EXPECT_EQ(entries(), 2u);
}

TEST_F(ResolvConfBackend, RemovesAFileThatDidNotExistAndLeavesOthersChanges) {
  auto dns = makeResolvConfConfigurator(path_);
  NetconfigError error;
  ASSERT_TRUE(dns->apply(settings(), &error)) << error.message;
  dns->restore();
  EXPECT_FALSE(fs::exists(path_));

  // Another program rewrote the file while the tunnel ran: its version stays.
  write(path_, kOriginal);
  ASSERT_TRUE(dns->apply(settings(), &error)) << error.message;
  // Content that differs from what apply wrote, so restore leaves it as it is.
  write(path_, "nameserver 198.51.100.53\n");
  dns->restore();
  EXPECT_EQ(read(path_), "nameserver 198.51.100.53\n");
}

TEST_F(ResolvConfBackend, FailsCleanlyWhereItCannotWrite) {
  std::string missing = (dir_ / "no-such-dir" / "resolv.conf").string();
  auto dns = makeResolvConfConfigurator(missing);
  NetconfigError error;
  EXPECT_FALSE(dns->apply(settings(), &error));
  // The error names the path that could not be written.
  EXPECT_NE(error.message.find(missing), std::string::npos) << error.message;

  fs::create_directory(dir_ / "a-directory");
  dns = makeResolvConfConfigurator((dir_ / "a-directory").string());
  EXPECT_FALSE(dns->apply(settings(), &error));
  EXPECT_NE(error.message.find("not a regular file"), std::string::npos) << error.message;
  // restore after a failed apply leaves the directory in place.
  dns->restore();
  EXPECT_TRUE(fs::is_directory(dir_ / "a-directory"));
}

}  // namespace
}  // namespace harbrix::platform::netconfig
