#pragma once
// How the walk tells the wizard's pages apart, as a user does: by what is on the screen. Each
// page is known by a few regions of its form's geometry (x, y, w, h inside the page) and what
// they show there: the teal fill of its main button, the track of a progress bar, a line of
// text, or plain white. Only neighbouring pages need to differ, since the walk always knows
// which page should come next.
#include <QColor>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>
#include <vector>

namespace walk {

enum class Looks {
    teal_fill,     // mostly the primary button's (or a bar chunk's) teal
    progress_bar,  // mostly the bar's teal chunk or its pale track
    white,         // nothing drawn
    some_text,     // a few non-white pixels at least
    link_text,     // a few pixels of the link colour
};

struct Probe {
    QRect region;
    Looks looks;
};

struct PageSignature {
    QString name;       // also the screenshot's name
    QSize window_size;  // 460 x 424 for the login window, 700 x 464 for the wizard
    std::vector<Probe> probes;
};

// The pages in the order of a walk, by their form object names.
namespace pages {
extern const PageSignature login;
extern const PageSignature scan;
extern const PageSignature scan_progress;
extern const PageSignature scan_found;
extern const PageSignature scan_again;
extern const PageSignature import_page;
extern const PageSignature import_progress;
extern const PageSignature update;
extern const PageSignature update_progress;
extern const PageSignature update_reboot;
}  // namespace pages

// True when the window's picture has the page's size and every probe sees what it expects.
bool shows(const QImage& window, const PageSignature& page);
// The probes that do not see what they expect, for a message ("" when the page shows).
QString mismatches(const QImage& window, const PageSignature& page);

}  // namespace walk
