#pragma once
// The system's display scaling. Qt's high-DPI scaling is on, so that the system's scale (Windows'
// 125 %, 150 %, 200 %, ...) enlarges every window whole: geometry, text and pictures together, the
// pictures from their @2x and @3x files. A window that would not fit the screen's available area
// at that scale opens at the largest scale at which it fits (never below the forms' own size).
#include <QApplication>
#include <QSize>

#include <memory>
#include <optional>

namespace assistant {

// The largest window of the wizard (its pages, 700 x 464) with the frame that Windows draws
// around it (a 31 px title bar and 8 px borders): what must fit the available area.
inline constexpr QSize LARGEST_WINDOW_WITH_FRAME{700 + 2 * 8, 464 + 31 + 8};

// Before the application object: high-DPI scaling and high-DPI pictures on.
void enable_display_scaling();

// The scale at which `window` fits `available` (in device-independent pixels at `scale`), when
// it does not fit at `scale`: the largest multiple of 0.05 that fits, 1 at the least. Empty when
// the window fits, or when no scale above 1 was asked for.
std::optional<double> scale_that_fits(QSize available, double scale,
                                      QSize window = LARGEST_WINDOW_WITH_FRAME);

// The application object. When the largest window would not fit the primary screen at the
// system's scale, the object is made again (before any window exists) with Qt's own scale
// factor (QT_SCALE_FACTOR) lowered so that it fits. `argc` and `argv` are main's.
std::unique_ptr<QApplication> make_application(int& argc, char** argv);

// Every top-level window that is shown partly off its screen's available area is moved inside
// it (a window bigger than the area keeps its top left corner in it).
void keep_windows_on_screen(QApplication& app);

}  // namespace assistant
