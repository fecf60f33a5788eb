#include "ui/picker_overlay.h"

#include "app/mac_app_model.h"
#include "ui/root_view_state.h"

namespace harbrix {

PickerOverlay::PickerOverlay(MacAppModel& model, RootViewState& state, QWidget* parent)
    : QWidget(parent), model_(model), state_(state) {}

}  // namespace harbrix
