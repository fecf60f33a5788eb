#pragma once

// The per-user preferences store, standing in for the user defaults: data and
// Boolean values by key, with registered defaults that answer until a value
// is written. Values live in an INI file under the user's configuration
// directory and are written through at once. Use one instance from one
// thread (the app's main thread).

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <memory>
#include <optional>

class QSettings;

namespace harbrix::platform {

class Preferences {
 public:
  // A store kept in the given file; the file and its folder are created on
  // the first write.
  explicit Preferences(const QString& filePath);
  ~Preferences();
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  // $XDG_CONFIG_HOME/harbrix/preferences.conf (~/.config/... by default).
  static QString standardPath();
  // The app's one store, kept at standardPath().
  static Preferences& standard();

  // Defaults for keys that hold no written value; QByteArray or bool values.
  // They are kept in memory only, and later registrations replace earlier
  // ones of the same key.
  void registerDefaults(const QVariantMap& defaults);

  // The data value of the key (written, else registered); none when the key
  // has no value or its value is not data.
  std::optional<QByteArray> data(const QString& key) const;
  // The Boolean value of the key (written, else registered); false when the
  // key has no value or its value is not a Boolean.
  bool boolValue(const QString& key) const;

  void setData(const QString& key, const QByteArray& value);
  void setBool(const QString& key, bool value);

 private:
  QVariant value(const QString& key) const;

  std::unique_ptr<QSettings> settings_;
  QVariantMap defaults_;
};

}  // namespace harbrix::platform
