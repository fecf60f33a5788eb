#pragma once
// The root view's own state: what the user is typing, which sheet, alert or
// list is open, and the consent box. The pages the root view hosts share it
// (the settings page raises the delete alert, the recovery page the restore
// alert, the help page owns the composer). It lives as long as the window, so
// a page that is closed and shown again finds its text where it left it.
//
// Observation: `changed()` fires after every assignment (also when the value
// stays the same), as the model's does.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <optional>

namespace harbrix {

class MacAppModel;

class RootViewState : public QObject {
  Q_OBJECT

 public:
  // `picker` is the list the picker overlay opens with; none for no overlay.
  explicit RootViewState(std::optional<QString> picker = std::nullopt, QObject* parent = nullptr);

  // Account-name sheet's field.
  const QString& name() const { return name_; }
  void setName(QString name);
  // Recovery page's code field.
  const QString& recovery() const { return recovery_; }
  void setRecovery(QString recovery);
  // Help-desk composer's text and attached screenshot (JPEG bytes).
  const QString& message() const { return message_; }
  void setMessage(QString message);
  const std::optional<QByteArray>& supportPicture() const { return supportPicture_; }
  void setSupportPicture(std::optional<QByteArray> picture);
  // Alerts.
  bool deleteConfirm() const { return deleteConfirm_; }
  void setDeleteConfirm(bool shown);
  bool removeConfirm() const { return removeConfirm_; }
  void setRemoveConfirm(bool shown);
  bool restoreConfirm() const { return restoreConfirm_; }
  void setRestoreConfirm(bool shown);
  // The list the picker overlay shows: "menu", or a list the settings page
  // names; none for no overlay.
  const std::optional<QString>& picker() const { return picker_; }
  void setPicker(std::optional<QString> picker);
  // Account-name sheet.
  bool namePrompt() const { return namePrompt_; }
  void setNamePrompt(bool shown);
  // Settings page's privacy block and diagnostics text.
  bool privacyOpen() const { return privacyOpen_; }
  void setPrivacyOpen(bool open);
  bool diagnosticsOpen() const { return diagnosticsOpen_; }
  void setDiagnosticsOpen(bool open);
  // Consent box of the welcome and recovery pages.
  bool privacyAccepted() const { return privacyAccepted_; }
  void setPrivacyAccepted(bool accepted);

 signals:
  void changed();

 private:
  template <typename T>
  void assign(T& field, T value);

  QString name_;
  QString recovery_;
  QString message_;
  std::optional<QByteArray> supportPicture_;
  bool deleteConfirm_ = false;
  bool removeConfirm_ = false;
  std::optional<QString> picker_;
  bool namePrompt_ = false;
  bool privacyOpen_ = false;
  bool diagnosticsOpen_ = false;
  bool privacyAccepted_ = false;
  bool restoreConfirm_ = false;
};

// Takes the recovery field's text, empties the field and starts the model's
// recovery with it in a task that nothing awaits. The restore alert and the
// recovery page's restore action both call it.
void submitRecovery(MacAppModel& model, RootViewState& state);

}  // namespace harbrix
