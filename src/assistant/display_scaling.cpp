#include "display_scaling.h"

#include <QByteArray>
#include <QEvent>
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <vector>

namespace assistant {

namespace {

constexpr char SCALE_FACTOR_VARIABLE[] = "QT_SCALE_FACTOR";
constexpr double SCALE_STEP = 0.05;

double scale_factor_asked() {
    bool ok = false;
    const double factor = qEnvironmentVariable(SCALE_FACTOR_VARIABLE).toDouble(&ok);
    return ok && factor > 0 ? factor : 1.0;
}

// Moves a window that is being shown into the available area of its screen.
class KeepOnScreen : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show || !watched->isWidgetType())
            return false;
        auto* window = static_cast<QWidget*>(watched);
        if (!window->isWindow() || window->screen() == nullptr)
            return false;
        const QRect area = window->screen()->availableGeometry();
        const QRect frame = window->frameGeometry();
        if (area.contains(frame))
            return false;
        const int x =
            std::max(area.left(), std::min(frame.left(), area.right() + 1 - frame.width()));
        const int y =
            std::max(area.top(), std::min(frame.top(), area.bottom() + 1 - frame.height()));
        window->move(x, y);
        return false;
    }
};

}  // namespace

void enable_display_scaling() {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
#ifdef Q_OS_WIN
    // Windows' scales are exact steps (120 dpi is 125 %): taken as they are, not rounded to
    // 1 or 2. Elsewhere Qt rounds: without a desktop's font DPI, X11 gives a scale from the
    // monitor's physical size (1.04 for 100 dpi), which would blur every line of the forms.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#endif
}

std::optional<double> scale_that_fits(QSize available, double scale, QSize window) {
    if (available.width() >= window.width() && available.height() >= window.height())
        return std::nullopt;
    if (scale <= 1.0 || window.isEmpty())
        return std::nullopt;
    const double room = std::min(available.width() * scale / window.width(),
                                 available.height() * scale / window.height());
    // A hair below a step is the step: the available size was rounded to whole pixels.
    const double fitting = std::floor(room / SCALE_STEP + 1e-6) * SCALE_STEP;
    return std::max(1.0, std::min(fitting, scale));
}

std::unique_ptr<QApplication> make_application(int& argc, char** argv) {
    // Qt takes its own options out of argv: a second application object needs them as given.
    const std::vector<char*> given(argv, argv + argc);
    enable_display_scaling();
    auto app = std::make_unique<QApplication>(argc, argv);
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return app;
    const double scale = screen->devicePixelRatio();
    const std::optional<double> fitting =
        scale_that_fits(screen->availableGeometry().size(), scale);
    if (!fitting || *fitting >= scale)
        return app;
    const double factor = scale_factor_asked() * *fitting / scale;
    app.reset();
    std::copy(given.begin(), given.end(), argv);
    argc = int(given.size());
    qputenv(SCALE_FACTOR_VARIABLE, QByteArray::number(factor, 'f', 4));
    return std::make_unique<QApplication>(argc, argv);
}

void keep_windows_on_screen(QApplication& app) {
    app.installEventFilter(new KeepOnScreen(&app));
}

}  // namespace assistant
