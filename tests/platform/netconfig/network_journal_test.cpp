/*
 * Checks the tunnel's network journal from two sides. First, journalText and parseJournal must
 * carry a journal holding one step of each kind through text unchanged. Second, it checks how
 * TunnelNetwork::recover treats the file at options.journalPath. The fixture makes a private
 * folder for each test and points both the journal path and the resolver path into it, so recover
 * reads and rewrites only that folder's files. A damaged journal must come back as an -EBADMSG
 * report, with its bytes moved aside once under a dated name; a sound journal with nothing to undo
 * is consumed silently, and leftover temporary journals of one exact name form are removed.
 */
#include "platform/netconfig/network_journal.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "platform/netconfig/tunnel_network.h"

namespace harbrix::platform::netconfig {
namespace {

namespace fs = std::filesystem;

// Dereferences parseIpAddress's result without a check, so it is given only literals that parse.
IpPrefix network(const char* address, int prefix) {
  return {*parseIpAddress(address), prefix};
}

// One of each step, with a resolver file that is not UTF-8.
NetworkJournal everyKindOfStep(const std::string& resolvConfPath) {
  // A file-backed DNS change that records the original bytes and mode, so the round trip must keep
  // arbitrary bytes and a mode other than the default, such as 0640.
  DnsChange file;
  file.path = resolvConfPath;
  file.original = DnsChange::Original::file;
  // Its length from the literal itself: the NUL inside must not end it.
  static constexpr char kContent[] = "# caf\xe9\0\nnameserver 192.0.2.53\n";
  file.originalContent = std::string(kContent, sizeof kContent - 1);
  file.originalMode = 0640;
  file.written = "nameserver 10.70.0.1\n";
  // The resolved-backed kind sets only its backend and interface; every other field keeps its
  // default.
  DnsChange link;
  link.backend = DnsChange::Backend::resolved;
  link.interfaceName = "harbrix0";
  // Index 7 and the steps in the order listed; the two rules have the shape planRouting gives a
  // full tunnel, one on the main table and one on the tunnel table naming account 991.
  return {"harbrix0",
          7,
          {MtuChanged{1500}, AddressAdded{network("10.70.0.2", 24)},
           AddressAdded{network("fd70::2", 64)}, LinkUp{},
           RouteAdded{{network("0.0.0.0", 0), kTunnelRoutingTable}},
           RouteAdded{{network("10.80.0.0", 16), RT_TABLE_MAIN}},
           RuleAdded{{AF_INET, 18512, RT_TABLE_MAIN, std::nullopt, 0u}},
           RuleAdded{{AF_INET6, 18513, kTunnelRoutingTable, 991u, std::nullopt}}, file, link}};
}

// Equality of the parsed journal with the printed one is the whole check, so any field that
// journalText drops or parseJournal misreads fails here.
TEST(NetworkJournal, TextKeepsEveryKindOfStepExactly) {
  const NetworkJournal journal = everyKindOfStep("/etc/resolv.conf");
  NetconfigError error;
  auto parsed = parseJournal(journalText(journal), &error);
  ASSERT_TRUE(parsed) << error.message;
  EXPECT_EQ(*parsed, journal);
  // Index 0 with an empty step list is still a valid journal, not an absent one; the recovery
  // tests' positive controls write exactly this journal.
  auto bare = parseJournal(journalText({"harbrix0", 0, {}}), &error);
  ASSERT_TRUE(bare) << error.message;
  EXPECT_EQ(bare->ifindex, 0);
  EXPECT_TRUE(bare->steps.empty());
}

// A private folder (0700) holding the journal; recover() is given the
// folder's resolv.conf, so it never touches the host's.
class NetworkJournalRecovery : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700; a failed assertion
  // here ends the test before dir_ is used.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "harbrix-journal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    options_.resolvConfPath = (dir_ / "resolv.conf").string();
    options_.journalPath = (dir_ / "network-journal.json").string();
  }
  // Also removes whatever recover set aside during the test.
  void TearDown() override { fs::remove_all(dir_); }

  // Removing first means a hard link or symlink left at the path by an earlier case is replaced,
  // not written through; chmod then sets the exact mode whatever umask the stream created the file
  // with.
  void writeJournalFile(const std::string& content, mode_t mode = 0600) {
    fs::remove(options_.journalPath);
    std::ofstream(options_.journalPath, std::ios::binary) << content;
    ASSERT_EQ(::chmod(options_.journalPath.c_str(), mode), 0);
  }
  // The folder's file names, compared before and after recover to find what it added or removed.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename());
    return names;
  }
  // Binary mode, so NUL and other bytes compare exactly against what was written.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // Unique to each test; every file recover touches lives under it.
  fs::path dir_;
  TunnelNetwork::Options options_;
};

TEST_F(NetworkJournalRecovery, ADamagedJournalIsReportedAndSetAsideUnderADatedName) {
  // The valid text names the folder's resolver file; otherFile and otherDevice are sound journals
  // that differ from options_ only in resolver path or interface name, and recover must still
  // treat them as damaged.
  const std::string valid = journalText(everyKindOfStep(options_.resolvConfPath));
  NetworkJournal otherFile = everyKindOfStep("/etc/passwd");
  NetworkJournal otherDevice = everyKindOfStep(options_.resolvConfPath);
  otherDevice.interfaceName = "eth0";
  // A sound journal outside the journal path, used at the end as a symlink's target that must stay
  // unmodified.
  const std::string outside = (dir_ / "elsewhere.json").string();
  std::ofstream(outside) << valid;
  ::chmod(outside.c_str(), 0600);

  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    // A fragment the report's message must contain.
    const char* why;
    // The journal is a second name of this file, of this user's alone.
    const char* linkedTo = nullptr;
  };
  // Each case damages the journal one way: unparseable text, a bad version, an unknown step, a /33
  // on an IPv4 address, a mismatched resolver or device, a loose mode, or a second hard link; the
  // messages count steps from 1.
  const Case cases[] = {
      {"empty", "", 0600, "not JSON"},
      {"cut short by a crash of the disk", valid.substr(0, valid.size() / 2), 0600, "not JSON"},
      {"garbage", std::string("\0\xff{{", 4), 0600, "not JSON"},
      {"another version", R"({"version":2,"device":{"name":"harbrix0","index":0},"steps":[]})",
       0600, "version"},
      {"unknown step",
       R"({"version":1,"device":{"name":"harbrix0","index":3},"steps":[{"step":"teleport"}]})",
       0600, "step 1"},
      {"prefix out of range",
       R"({"version":1,"device":{"name":"harbrix0","index":3},"steps":[{"step":"link-up"},)"
       R"({"step":"address","address":"10.0.0.1/33"}]})",
       0600, "step 2"},
      {"another resolver file", journalText(otherFile), 0600, "another resolver file"},
      {"another device", journalText(otherDevice), 0600, "another device"},
      {"readable by others", valid, 0644, "not this user's alone"},
      // What a folder once open to others may hold.
      {"a hard link to another file", valid, 0600, "not a file with a single link", "linked.json"},
  };
  // Eight digits, a T, six digits and a Z, then an optional -N suffix that keeps two set-asides
  // made within the same second apart.
  const std::regex datedName(R"(network-journal\.json\.damaged-\d{8}T\d{6}Z(-\d+)?)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeJournalFile(c.content, c.mode);
    // Moves the written file to linked.json and makes the journal path a second hard link to it,
    // so both names share one file with a link count of 2.
    if (c.linkedTo) {
      fs::rename(options_.journalPath, dir_ / c.linkedTo);
      fs::create_hard_link(dir_ / c.linkedTo, options_.journalPath);
    }
    // Taken after the link is made, so linked.json does not count as added.
    const auto before = entries();
    auto problem = TunnelNetwork::recover(options_);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->code, -EBADMSG);
    // The message stays on one line and names both the reason and the set-aside file.
    EXPECT_EQ(problem->message.find('\n'), std::string::npos) << problem->message;
    EXPECT_NE(problem->message.find(c.why), std::string::npos) << problem->message;
    EXPECT_FALSE(fs::exists(options_.journalPath));
    // Set aside beside itself, under a new name even within the same second.
    std::set<std::string> added;
    for (const auto& name : entries()) {
      if (!before.count(name)) added.insert(name);
    }
    // Exactly one new entry: the journal was moved aside, not copied, and no temporary file stays
    // behind.
    ASSERT_EQ(added.size(), 1u);
    const std::string aside = *added.begin();
    EXPECT_TRUE(std::regex_match(aside, datedName)) << aside;
    EXPECT_NE(problem->message.find(aside), std::string::npos) << problem->message;
    // The set-aside file holds the damaged bytes unchanged, the binary bytes of the garbage case
    // included.
    EXPECT_EQ(read(dir_ / aside), c.content);
    if (c.linkedTo) {
      // The hard link's other name still holds the same content.
      EXPECT_EQ(read(dir_ / c.linkedTo), c.content);
    }
  }

  // A link is not followed, whatever it points to, and is set aside itself.
  fs::create_symlink(outside, options_.journalPath);
  // recover reports the symlink; symlink_status looks at the link itself, so this checks that the
  // link is gone rather than its target.
  auto problem = TunnelNetwork::recover(options_);
  ASSERT_TRUE(problem);
  EXPECT_FALSE(fs::exists(fs::symlink_status(options_.journalPath)));
  EXPECT_EQ(read(outside), valid);

  // Positive control: a sound journal with nothing left to undo is consumed
  // without a report, and nothing is set aside.
  writeJournalFile(journalText({"harbrix0", 0, {}}));
  // Taken with the journal present; after recover, adding its name back must give exactly this
  // set, so only the journal went.
  const auto before = entries();
  EXPECT_EQ(TunnelNetwork::recover(options_), std::nullopt);
  EXPECT_FALSE(fs::exists(options_.journalPath));
  auto after = entries();
  after.insert("network-journal.json");
  EXPECT_EQ(after, before);
  // And without a journal there is nothing to do.
  EXPECT_EQ(TunnelNetwork::recover(options_), std::nullopt);
}

// Runs the same cleanup twice, once without a journal and once beside an empty one, and expects
// only the two leftover names to disappear.
TEST_F(NetworkJournalRecovery, TemporaryJournalsAKilledWriterLeftAreRemovedAndNothingElse) {
  const fs::path outside = dir_ / "elsewhere";
  std::ofstream(outside) << "kept";
  // Writes an unfinished JSON text with mode 0600, so these entries are this user's private
  // regular files and differ from leftovers by name alone.
  auto file = [&](const std::string& name) {
    std::ofstream(dir_ / name) << "{\"version\":1";
    ::chmod((dir_ / name).c_str(), 0600);
  };
  // What replaceFile() leaves when its process dies before the rename.
  const std::vector<std::string> leftovers = {"network-journal.json.harbrix-Ab3dE9",
                                              "network-journal.json.harbrix-zzzzzz"};
  // Names of another form, and entries that are not this user's files.
  const std::vector<std::string> others = {"network-journal.json.harbrix-abc",
                                           "network-journal.json.harbrix-abcdefg",
                                           "network-journal.json.harbrix-ab.de_",
                                           ".network-journal.json.harbrix-abcdef",
                                           "other.json.harbrix-abcdef",
                                           "resolv.conf.harbrix-abcdef",
                                           "network-journal.json.damaged-20260101T000000Z"};
  // A symlink, a directory and (as root) another owner's file, all named in the leftover form;
  // each must survive, and so must the symlink's target.
  const std::string link = "network-journal.json.harbrix-L1nk00";
  const std::string folder = "network-journal.json.harbrix-D1r000";
  const std::string foreign = "network-journal.json.harbrix-N0b0dy";

  // Without a journal, and beside one with nothing left to undo.
  for (const bool withJournal : {false, true}) {
    SCOPED_TRACE(withJournal ? "beside a journal" : "without a journal");
    for (const auto& name : leftovers) file(name);
    for (const auto& name : others) file(name);
    fs::create_symlink(outside, dir_ / link);
    fs::create_directory(dir_ / folder);
    // chown needs root, so the foreign-owner case runs only there.
    const bool root = ::geteuid() == 0;
    if (root) {
      file(foreign);
      ASSERT_EQ(::chown((dir_ / foreign).c_str(), 65534, 65534), 0);
    }
    if (withJournal) writeJournalFile(journalText({"harbrix0", 0, {}}));

    // The expected folder: everything made, less the two leftovers and the journal, which recover
    // consumes.
    std::set<std::string> expected = entries();
    for (const auto& name : leftovers) {
      ASSERT_TRUE(expected.count(name)) << name;
      expected.erase(name);
    }
    expected.erase("network-journal.json");
    EXPECT_EQ(TunnelNetwork::recover(options_), std::nullopt);
    EXPECT_EQ(entries(), expected);
    EXPECT_EQ(read(outside), "kept");

    // Removes what recover kept, so the second pass starts from the same folder; the leftovers are
    // already gone.
    fs::remove(dir_ / link);
    fs::remove(dir_ / folder);
    for (const auto& name : others) fs::remove(dir_ / name);
    if (root) fs::remove(dir_ / foreign);
  }
}

}  // namespace
}  // namespace harbrix::platform::netconfig
