#include "ui/root_view_state.h"

#include <QByteArray>
#include <utility>

#include "app/mac_app_model.h"
#include "tasks/task.h"

namespace harbrix {

RootViewState::RootViewState(std::optional<QString> picker, QObject* parent)
    : QObject(parent), picker_(std::move(picker)) {}

template <typename T>
void RootViewState::assign(T& field, T value) {
  field = std::move(value);
  emit changed();
}

void RootViewState::setName(QString name) {
  assign(name_, std::move(name));
}
void RootViewState::setRecovery(QString recovery) {
  assign(recovery_, std::move(recovery));
}
void RootViewState::setMessage(QString message) {
  assign(message_, std::move(message));
}
void RootViewState::setSupportPicture(std::optional<QByteArray> picture) {
  assign(supportPicture_, std::move(picture));
}
void RootViewState::setDeleteConfirm(bool shown) {
  assign(deleteConfirm_, shown);
}
void RootViewState::setRemoveConfirm(bool shown) {
  assign(removeConfirm_, shown);
}
void RootViewState::setRestoreConfirm(bool shown) {
  assign(restoreConfirm_, shown);
}
void RootViewState::setPicker(std::optional<QString> picker) {
  assign(picker_, std::move(picker));
}
void RootViewState::setNamePrompt(bool shown) {
  assign(namePrompt_, shown);
}
void RootViewState::setPrivacyOpen(bool open) {
  assign(privacyOpen_, open);
}
void RootViewState::setDiagnosticsOpen(bool open) {
  assign(diagnosticsOpen_, open);
}
void RootViewState::setPrivacyAccepted(bool accepted) {
  assign(privacyAccepted_, accepted);
}

void submitRecovery(MacAppModel& model, RootViewState& state) {
  QByteArray typed = state.recovery().toUtf8();
  state.setRecovery(QString());
  Secret code(std::string_view(typed.constData(), static_cast<std::size_t>(typed.size())));
  Secret::wipe(typed.data(), static_cast<std::size_t>(typed.size()));
  spawn([&model, code = std::move(code)]() -> Task<> { co_await model.recover(code.clone()); });
}

}  // namespace harbrix
