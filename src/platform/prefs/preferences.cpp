/*
 * Keeps preferences in a QSettings INI file, with registered defaults held in a map in memory.
 * Every read goes through value(), which prefers a written entry over a default. Every write is
 * synced to the file at once.
 */
#include "platform/prefs/preferences.h"

#include <QSettings>
#include <QStandardPaths>

namespace harbrix::platform {

Preferences::Preferences(const QString& filePath)
    : settings_(std::make_unique<QSettings>(filePath, QSettings::IniFormat)) {}

Preferences::~Preferences() = default;

QString Preferences::standardPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/harbrix/preferences.conf");
}

Preferences& Preferences::standard() {
  // A function-local static, built on first use and kept until the program exits.
  static Preferences store(standardPath());
  return store;
}

void Preferences::registerDefaults(const QVariantMap& defaults) {
  for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) {
    // insert replaces an entry of the same key, so the last registration wins.
    defaults_.insert(it.key(), it.value());
  }
}

QVariant Preferences::value(const QString& key) const {
  // A written value hides the registered default, whatever its type.
  if (settings_->contains(key)) {
    return settings_->value(key);
  }
  return defaults_.value(key);
}

std::optional<QByteArray> Preferences::data(const QString& key) const {
  const QVariant stored = value(key);
  // Only an exact QByteArray type counts; a value of any other type gives none.
  if (stored.typeId() != QMetaType::QByteArray) {
    return std::nullopt;
  }
  return stored.toByteArray();
}

bool Preferences::boolValue(const QString& key) const {
  const QVariant stored = value(key);
  if (stored.typeId() == QMetaType::Bool) {
    return stored.toBool();
  }
  // The INI file gives Booleans back as the text they were written as.
  if (stored.typeId() == QMetaType::QString) {
    // Only the exact lowercase text "true" reads as true; "1" or "True" give false.
    return stored.toString() == QLatin1String("true");
  }
  return false;
}

void Preferences::setData(const QString& key, const QByteArray& value) {
  settings_->setValue(key, value);
  settings_->sync();
}

void Preferences::setBool(const QString& key, bool value) {
  settings_->setValue(key, value);
  settings_->sync();
}

}  // namespace harbrix::platform
