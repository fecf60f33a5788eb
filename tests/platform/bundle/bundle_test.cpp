// The bundle stand-in: location from the executable, info dictionary values
// as they are, resource lookup that stays inside the bundle.

#include "platform/bundle/bundle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "netextd_fixture.h"

namespace harbrix::platform {
namespace {

namespace fs = std::filesystem;

TEST(Bundle, LocationFromTheExecutablePath) {
  const std::pair<const char*, std::optional<fs::path>> cases[] = {
      {"/Applications/Harbrix App.app/Contents/MacOS/harbrix",
       fs::path("/Applications/Harbrix App.app")},
      {"/opt/x/Harbrix App.app/Contents/MacOS/harbrix", fs::path("/opt/x/Harbrix App.app")},
      {"/usr/bin/harbrix", std::nullopt},
      {"/Applications/Harbrix App/Contents/MacOS/harbrix", std::nullopt},  // not an .app folder
      {"/Applications/Harbrix App.app/Contents/harbrix", std::nullopt},
      {"harbrix", std::nullopt},
  };
  for (const auto& [exe, expected] : cases)
    EXPECT_EQ(bundlePathForExecutable(exe), expected) << exe;
}

TEST(Bundle, InfoDictionaryAndResources) {
  testing::TempDir dir;
  const fs::path bundle = dir.path() / "Harbrix App.app";
  fs::create_directories(bundle / "Contents" / "Resources");
  // CFBundleShortVersionString is written as the JSON number 2.3, so the check further down shows
  // that values keep their JSON type and are not turned into strings.
  std::ofstream(bundle / "Contents" / "Info.json")
      << R"({"CFBundleIdentifier":"us.zemlo.harbrix.macos","CFBundleShortVersionString":2.3,"CFBundleVersion":"41"})";
  std::ofstream(bundle / "Contents" / "Resources" / "MenuBarTemplate.png") << "png";
  // A directory with a resource-like name, to show that urlForResource finds only regular files.
  fs::create_directory(bundle / "Contents" / "Resources" / "Folder.png");
  // Sits beside the bundle, outside it, as the target of the ../../../secret lookup.
  std::ofstream(dir.path() / "secret.txt") << "outside";

  Bundle b(bundle);
  // The bundle path comes back in canonical form, compared here with fs::canonical.
  EXPECT_EQ(b.bundlePath(), fs::canonical(bundle));
  EXPECT_EQ(b.bundleIdentifier(), "us.zemlo.harbrix.macos");
  EXPECT_TRUE(b.infoDictionary()["CFBundleShortVersionString"].is_number());
  EXPECT_EQ(b.infoDictionary()["CFBundleVersion"], "41");
  EXPECT_EQ(b.urlForResource("MenuBarTemplate", "png"),
            bundle / "Contents" / "Resources" / "MenuBarTemplate.png");
  // Each pair must yield no URL: a missing file, a directory, an escape through "..", an empty
  // name and a type holding a slash.
  for (auto [name, type] :
       std::initializer_list<std::pair<const char*, const char*>>{{"Inter_400Regular", "ttf"},
                                                                  {"Folder", "png"},
                                                                  {"../../../secret", "txt"},
                                                                  {"..", ""},
                                                                  {"", "png"},
                                                                  {"MenuBarTemplate", "/png"}}) {
    EXPECT_FALSE(b.urlForResource(name, type)) << name << "." << type;
  }

  // A bundle without a readable Info.json has an empty dictionary and no identifier.
  std::ofstream(bundle / "Contents" / "Info.json") << "[1,2]";
  // The file now holds an array, which is valid JSON but not an object, so it is treated like an
  // unreadable file.
  Bundle broken(bundle);
  EXPECT_TRUE(broken.infoDictionary().is_object());
  EXPECT_TRUE(broken.infoDictionary().empty());
  EXPECT_FALSE(broken.bundleIdentifier());
}

// The gtest binary is not under Contents/MacOS, so there is no Info.json to read, yet bundlePath
// is still filled.
TEST(Bundle, TheTestExecutableIsNotInABundle) {
  const Bundle& main = Bundle::main();
  EXPECT_FALSE(main.bundleIdentifier());
  EXPECT_TRUE(main.infoDictionary().empty());
  EXPECT_FALSE(main.bundlePath().empty());
}

}  // namespace
}  // namespace harbrix::platform
