// The scale at which the wizard's largest window fits a screen, and windows shown partly off the
// screen. The windows at the standard screens and scales are photographed by the display test
// (tests/a11y/display_test.py).
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <optional>

#include "display_scaling.h"

namespace {

// The available area in device-independent pixels at the scale asked; the wizard with its frame
// needs 716 x 503 of them.
TEST(DisplayScaling, ScaleThatFitsTheLargestWindow) {
    struct Row {
        const char* name;
        QSize available;
        double scale;
        std::optional<double> fits;
    };
    const Row rows[] = {
        {"fits_at_100", {1366, 728}, 1.0, std::nullopt},
        {"fits_at_125_on_1366x768_with_a_taskbar", {1093, 582}, 1.25, std::nullopt},
        {"fits_at_300_on_3840x2160", {1280, 680}, 3.0, std::nullopt},
        {"exactly_fits", {716, 503}, 2.0, std::nullopt},
        // 1366 x 768 at 200 %: 1366 x 768 pixels hold the window 1.52 times.
        {"lowered_to_150", {683, 384}, 2.0, 1.5},
        // 1280 x 720 at 150 % with a 40-pixel taskbar: 680 pixels hold it 1.35 times.
        {"lowered_to_135", {853, 453}, 1.5, 1.35},
        // Never below the forms' own size: a screen too small for them keeps them at 1.
        {"not_below_100", {600, 400}, 1.25, 1.0},
        {"nothing_below_100_to_lower", {600, 400}, 1.0, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<double> fits = assistant::scale_that_fits(row.available, row.scale);
        ASSERT_EQ(fits.has_value(), row.fits.has_value());
        if (fits) {
            EXPECT_NEAR(*fits, *row.fits, 1e-9);
        }
    }
}

TEST(DisplayScaling, AWindowShownOffTheScreenIsMovedInside) {
    assistant::keep_windows_on_screen(*qApp);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    for (const QPoint& at : {QPoint(area.right() - 50, area.bottom() - 50),
                             QPoint(area.left() - 300, area.top() - 300)}) {
        QWidget window;
        window.resize(300, 200);
        window.move(at);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_TRUE(area.contains(window.frameGeometry()))
            << window.frameGeometry().x() << "," << window.frameGeometry().y();
    }
}

}  // namespace
