// The registry's checks on what it copies and runs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "netextd_fixture.h"
#include "platform/service/extension_registry.h"

namespace harbrix::platform {
namespace {

namespace fs = std::filesystem;
using testing::kTestExtensionId;
using testing::TempDir;

// Runs each case against a fresh registry in its own temporary directory; the registry must open
// before any test body runs, and every case needs root.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::isRoot())
      GTEST_SKIP() << "the registry accepts only root-owned executables; needs root";
    registry_ = std::make_unique<ExtensionRegistry>(dir_.path() / "registry");
    std::string error;
    ASSERT_TRUE(registry_->open(&error)) << error;
  }
  // Where makeAppBundle puts the test extension inside a bundle; the spoil steps below change
  // files here.
  fs::path extensionDir(const fs::path& bundle) {
    return bundle / "Contents" / "Library" / "SystemExtensions" /
           (std::string(kTestExtensionId) + ".systemextension");
  }
  // Returns the PlatformError that inspect gives, or nothing when inspect yields a candidate, so a
  // test can assert on failure and its code alike.
  std::optional<PlatformError> inspectError(const fs::path& bundle,
                                            const std::string& id = kTestExtensionId) {
    auto result = registry_->inspect(bundle.string(), id);
    if (auto* e = std::get_if<PlatformError>(&result)) return *e;
    return std::nullopt;
  }

  TempDir dir_;
  std::unique_ptr<ExtensionRegistry> registry_;
};

TEST_F(RegistryTest, SourcesThatMustNotBeCopied) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& bundle)> spoil;
    std::int64_t code;
  };
  // Each case spoils one fresh bundle one way; the executable's mode, owner or FIFO type gives 8,
  // links, a folder Info.json or no extension give 4, and what Info.json names gives 9.
  const Case cases[] = {
      {"group-writable",
       [&](const fs::path& b) { ::chmod((extensionDir(b) / "harbrix-tunnel").c_str(), 0775); }, 8},
      {"other-writable",
       [&](const fs::path& b) { ::chmod((extensionDir(b) / "harbrix-tunnel").c_str(), 0757); }, 8},
      {"not root's",
       [&](const fs::path& b) {
         ASSERT_EQ(::chown((extensionDir(b) / "harbrix-tunnel").c_str(), 65534, 65534), 0);
       },
       8},
      {"executable is a symlink",
       [&](const fs::path& b) {
         fs::remove(extensionDir(b) / "harbrix-tunnel");
         fs::create_symlink("/bin/true", extensionDir(b) / "harbrix-tunnel");
       },
       4},
      {"Contents is a symlink",
       [&](const fs::path& b) {
         // The real Contents moves beside the bundle and a symlink takes its place, so the tree
         // still resolves, but through a link.
         fs::rename(b / "Contents", b.parent_path() / (b.filename().string() + "-real"));
         fs::create_directory_symlink(b.parent_path() / (b.filename().string() + "-real"),
                                      b / "Contents");
       },
       4},
      {"Info.json is a folder",
       [&](const fs::path& b) {
         fs::remove(extensionDir(b) / "Info.json");
         fs::create_directory(extensionDir(b) / "Info.json");
       },
       4},
      {"identifier differs",
       [&](const fs::path& b) {
         std::ofstream(extensionDir(b) / "Info.json")
             << R"({"CFBundleIdentifier":"org.example.other","CFBundleVersion":"1","CFBundleExecutable":"harbrix-tunnel"})";
       },
       9},
      {"executable escapes",
       [&](const fs::path& b) {
         // The executable name climbs out of the extension folder with ".." segments.
         std::ofstream(extensionDir(b) / "Info.json")
             << R"({"CFBundleIdentifier":")" << kTestExtensionId
             << R"(","CFBundleExecutable":"../../../../MacOS/x"})";
       },
       9},
      {"no extension", [&](const fs::path& b) { fs::remove_all(extensionDir(b)); }, 4},
      // Opening must not wait for a writer, and only regular files are read.
      {"executable is a FIFO",
       [&](const fs::path& b) {
         fs::remove(extensionDir(b) / "harbrix-tunnel");
         ASSERT_EQ(::mkfifo((extensionDir(b) / "harbrix-tunnel").c_str(), 0755), 0);
       },
       8},
  };
  // Numbers the bundles App0, App1 and so on, so no case reuses another's spoiled tree.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle =
        testing::makeAppBundle(dir_.path(), "App" + std::to_string(n++), kTestExtensionId, "1");
    c.spoil(bundle);
    auto error = inspectError(bundle);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kOSSystemExtensionErrorDomain);
    EXPECT_EQ(error->code, c.code);
  }
  auto bundle = testing::makeAppBundle(dir_.path(), "Good", kTestExtensionId, "1");
  // Bundle paths that must fail however the bundle looks: relative, empty and absent.
  for (const char* path : {"relative/Good.app", "", "/nonexistent/Good.app"}) {
    EXPECT_TRUE(inspectError(path)) << path;
  }
  // Identifiers with a parent step, a leading dot, a slash or nothing at all are refused even for
  // a good bundle.
  for (const char* id : {"../etc", ".hidden", "a/b", ""})
    EXPECT_TRUE(inspectError(bundle, id)) << id;
  // The control: the unspoiled bundle with the right identifier inspects without error.
  EXPECT_FALSE(inspectError(bundle));
}

// The registry copies what it checked, not what sits at the path when install runs, and the copy
// ends up root's and writable by no one else.
TEST_F(RegistryTest, TheCopyIsTheCheckedFileAndOnlyRootCanChangeIt) {
  auto bundle = testing::makeAppBundle(dir_.path(), "Swapped", kTestExtensionId, "1");
  const fs::path source = extensionDir(bundle) / "harbrix-tunnel";
  auto candidate =
      std::get<ExtensionCandidate>(registry_->inspect(bundle.string(), kTestExtensionId));
  // Recorded before the swap, to compare with the copy afterwards.
  const auto checkedSize = fs::file_size(source);
  // Swapped for something else between the check and the copy.
  const fs::path other = extensionDir(bundle) / "other";
  std::ofstream(other) << "#!/bin/sh\n";
  // The rename replaces the checked executable in one step at the same path.
  fs::rename(other, source);
  // install gives back an error only on failure, so false here means the copy was made despite the
  // swap.
  ASSERT_FALSE(registry_->install(candidate, 1000));
  const fs::path copy =
      dir_.path() / "registry" / (std::string(kTestExtensionId) + ".systemextension");
  EXPECT_EQ(fs::file_size(copy / "harbrix-tunnel"), checkedSize);
  // The copy's folder, executable and Info.json: lstat so a link is not followed; each must be
  // root's with no group or other write bit (022).
  for (const fs::path& p : {copy, copy / "harbrix-tunnel", copy / "Info.json"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 0u) << p;
    EXPECT_EQ(st.st_mode & 022, 0u) << p;
  }
}

TEST_F(RegistryTest, InstallReplaceRunAndRemove) {
  auto first = testing::makeAppBundle(dir_.path(), "First", kTestExtensionId, 7);
  auto candidate =
      std::get<ExtensionCandidate>(registry_->inspect(first.string(), kTestExtensionId));
  EXPECT_EQ(candidate.info.bundleVersion, "7");  // a number is given as its text
  ASSERT_FALSE(registry_->install(candidate, 1000));
  ASSERT_TRUE(registry_->installed(kTestExtensionId));
  EXPECT_EQ(registry_->installed(kTestExtensionId)->bundleVersion, "7");
  // openExecutable returns a variant; holding UniqueFd means the installed executable opened.
  EXPECT_TRUE(std::holds_alternative<UniqueFd>(registry_->openExecutable(kTestExtensionId)));

  auto second = testing::makeAppBundle(dir_.path(), "Second", kTestExtensionId, "8");
  auto replacement =
      std::get<ExtensionCandidate>(registry_->inspect(second.string(), kTestExtensionId));
  ASSERT_FALSE(registry_->install(replacement, 1000));
  EXPECT_EQ(registry_->installed(kTestExtensionId)->bundleVersion, "8");
  // Nothing but the installed copy is left in the registry.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path() / "registry")) ++entries;
  EXPECT_EQ(entries, 1);

  // Only root or the activating uid may remove it.
  auto refused = registry_->remove(kTestExtensionId, 2000);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 13);
  EXPECT_FALSE(registry_->remove(kTestExtensionId, 1000));
  EXPECT_FALSE(registry_->installed(kTestExtensionId));
  // Once removed, even root's request fails, with code 4.
  EXPECT_EQ(registry_->remove(kTestExtensionId, 0)->code, 4);
}

}  // namespace
}  // namespace harbrix::platform
