#include "ui/recovery_page.h"

#include "app/mac_app_model.h"
#include "ui/root_view_state.h"

namespace harbrix {

RecoveryPage::RecoveryPage(MacAppModel& model, RootViewState& state, QWidget* parent)
    : QWidget(parent), model_(model), state_(state) {}

}  // namespace harbrix
