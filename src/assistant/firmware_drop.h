#pragma once
// The drop areas of the import and update pages: the same drag test, the same way of taking the
// dropped file, the same routing of the area's events to the page's handlers.
#include "wizard/firmware_image.h"

#include <QString>

#include <functional>

class QDragMoveEvent;
class QDropEvent;
class QEvent;

namespace assistant {

// Accepts a drag that passes the core's drag test (wizard::is_firmware_drag_text), ignores any
// other.
void answer_firmware_drag(QDragMoveEvent* event);

// The dropped file becomes the chosen image (gl_my_file_path), and the drop is accepted.
void take_dropped_firmware(QDropEvent* event);

// Hands a drop area's drag-enter and drag-move events to `on_drag` and its drop to `on_drop`;
// true when the event was one of them (the area has then dealt with it).
bool route_drop_area_event(QEvent* event, const std::function<void(QDragMoveEvent*)>& on_drag,
                           const std::function<void(QDropEvent*)>& on_drop);

}  // namespace assistant
