#include "firmware_drop.h"

#include "drop_path.h"
#include "wizard/global_vars.h"

#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>

namespace assistant {

void answer_firmware_drag(QDragMoveEvent* event) {
    if (wizard::is_firmware_drag_text(event->mimeData()->text()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void take_dropped_firmware(QDropEvent* event) {
    wizard::global_vars().set_gl_my_file_path(local_path_from_drop(event->mimeData()->text()));
    event->acceptProposedAction();
}

bool route_drop_area_event(QEvent* event, const std::function<void(QDragMoveEvent*)>& on_drag,
                           const std::function<void(QDropEvent*)>& on_drop) {
    switch (event->type()) {
        // One cast serves both types because QDragEnterEvent derives from QDragMoveEvent.
        case QEvent::DragEnter:
        case QEvent::DragMove:
            on_drag(static_cast<QDragMoveEvent*>(event));
            return true;
        case QEvent::Drop:
            on_drop(static_cast<QDropEvent*>(event));
            return true;
        default:
            return false;
    }
}

}  // namespace assistant
