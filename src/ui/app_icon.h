#pragma once
// The app's icon: the bundle's "AppIcon" image (Contents/Resources/AppIcon.png).

#include <QImage>

namespace harbrix {

namespace platform {
class Bundle;
}

// The icon as the bundle holds it; a null image when the bundle has none.
QImage appIcon(const platform::Bundle& bundle);

}  // namespace harbrix
