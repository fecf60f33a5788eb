/*
 * Tests a preferences store kept in one file under a temporary folder: registered defaults answer
 * reads but are never written, written values survive into a new instance on the same file, and a
 * value read through the getter of the other type, or missing, reads as nothing.
 */
#include "platform/prefs/preferences.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace harbrix::platform {
namespace {

class PreferencesTest : public ::testing::Test {
 protected:
  // The nested folders do not exist yet, so a first write has to create them.
  QString path() const { return dir_.filePath(QStringLiteral("nested/folder/preferences.conf")); }

  QTemporaryDir dir_;
};

TEST_F(PreferencesTest, RegisteredDefaultsAnswerUntilAValueIsWritten) {
  Preferences store(path());
  store.registerDefaults({{"flag", true}, {"blob", QByteArray("default")}});
  EXPECT_TRUE(store.boolValue("flag"));
  EXPECT_EQ(store.data("blob"), QByteArray("default"));
  EXPECT_FALSE(QFile::exists(path())) << "registering writes nothing";

  store.setBool("flag", false);
  // The explicit length of 13 keeps the bytes after the embedded NUL, so the check shows a value
  // is not cut at it.
  store.setData("blob", QByteArray("written\0bytes", 13));
  EXPECT_FALSE(store.boolValue("flag"));
  EXPECT_EQ(store.data("blob"), QByteArray("written\0bytes", 13));
}

TEST_F(PreferencesTest, WrittenValuesPersistAndDefaultsDoNot) {
  {
    Preferences store(path());
    store.registerDefaults({{"registered", true}});
    store.setBool("on", true);
    store.setBool("off", false);
    store.setData("blob", QByteArray("{\"a\":1}"));
  }
  // The first instance is gone at the closing brace, so anything it held back must be on disk by
  // now.
  ASSERT_TRUE(QFile::exists(path())) << "the folder is created on the first write";
  Preferences reopened(path());
  EXPECT_TRUE(reopened.boolValue("on"));
  EXPECT_FALSE(reopened.boolValue("off"));
  EXPECT_EQ(reopened.data("blob"), QByteArray("{\"a\":1}"));
  // The default was registered only on the earlier instance and is not in the file, so the
  // reopened store reads false.
  EXPECT_FALSE(reopened.boolValue("registered"));
}

TEST_F(PreferencesTest, ValuesOfAnotherTypeOrNoValueReadAsNothing) {
  Preferences store(path());
  store.setBool("flag", true);
  store.setData("blob", QByteArray("true"));
  EXPECT_EQ(store.data("flag"), std::nullopt);
  EXPECT_FALSE(store.boolValue("blob"));
  EXPECT_EQ(store.data("missing"), std::nullopt);
  EXPECT_FALSE(store.boolValue("missing"));

  // A written value of another type hides the registered default.
  store.registerDefaults({{"flag", QByteArray("default")}});
  // "flag" was written as a bool, so the registered byte-array default under that key does not
  // answer either.
  EXPECT_EQ(store.data("flag"), std::nullopt);
}

TEST_F(PreferencesTest, StandardStoreLivesUnderTheUserConfigurationFolder) {
  // Whether the variable was set is kept apart from its value, so an unset variable is unset again
  // rather than left empty.
  const bool wasSet = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir_.path()));
  EXPECT_EQ(Preferences::standardPath(), dir_.path() + "/harbrix/preferences.conf");
  if (wasSet) {
    qputenv("XDG_CONFIG_HOME", saved);
  } else {
    qunsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace harbrix::platform
