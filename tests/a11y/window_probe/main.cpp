// sarn-k7-window-probe: opens each window of the assistant (the login window's form, the wizard's
// window, the dialogs) on the application object the assistant makes, with its display scaling
// and placement, photographs it from the screen and prints one JSON object: the screen and, per
// window, where it lies in the screen's pixels and which picture file the login window's eye was
// drawn from, and the high-contrast colours when the desktop asks for them. The display test runs
// it on screens of the standard sizes at the standard scales, and with and without high contrast.
#include <QColor>
#include <QDir>
#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <cstdio>
#include <memory>

#include "display_scaling.h"
#include "host_key_dialog.h"
#include "keyboard_access.h"
#include "main_unit_dialog.h"
#include "scan.h"
#include "styles.h"
#include "ui_mainwindow.h"

namespace {

QJsonObject rect_json(const QRect& r) {
    return {{"x", r.x()}, {"y", r.y()}, {"width", r.width()}, {"height", r.height()}};
}

// The picture at `path` as the screen shows it over white, `size` pixels big.
QImage on_white(const QString& path, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(QPoint(0, 0), size), QImage(path));
    return image;
}

double difference(const QImage& a, const QImage& b) {
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                   std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (a.width() * a.height());
}

// Which file of the eye (plain, @2x or @3x) the screen's pixels are closest to.
QString eye_source(const QImage& shot, QWidget* window, QWidget* eye, double scale) {
    const QPoint at = eye->mapTo(window, QPoint(0, 0)) * scale;
    const QSize size = eye->size() * scale;
    const QImage drawn = shot.copy(QRect(at, size)).convertToFormat(QImage::Format_RGB32);
    QString best;
    double best_difference = 1e9;
    for (const QString& variant : {QString(), QStringLiteral("@2x"), QStringLiteral("@3x")}) {
        const double d = difference(
            drawn,
            on_white(QStringLiteral(":/resource/assets/Invisible%1.png").arg(variant), size));
        if (d < best_difference) {
            best_difference = d;
            best = variant.isEmpty() ? QStringLiteral("plain") : variant;
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    assistant::init_resources();
    assistant::install_accessible_interfaces();
    auto app = assistant::make_application(argc, argv);
    assistant::keep_windows_on_screen(*app);
    QJsonObject contrast;
    if (assistant::follow_desktop_contrast()) {
        const assistant::ContrastColours c = assistant::contrast_colours(QApplication::palette());
        contrast = {{"page", c.page.name()},
                    {"text", c.text.name()},
                    {"button_text", c.button_text.name()},
                    {"link", c.link.name()},
                    {"focus", c.focus.name()}};
    }
    const QStringList arguments = app->arguments();
    const int out_at = arguments.indexOf(QStringLiteral("--out"));
    const QDir out(out_at >= 0 && out_at + 1 < arguments.size() ? arguments.at(out_at + 1)
                                                                : QDir::currentPath());

    QScreen* screen = QGuiApplication::primaryScreen();
    const double scale = screen->devicePixelRatio();
    QJsonObject report{{"scale", scale},
                       {"screen", rect_json(QRect(screen->geometry().topLeft() * scale,
                                                  screen->geometry().size() * scale))},
                       {"available", rect_json(QRect(screen->availableGeometry().topLeft() * scale,
                                                     screen->availableGeometry().size() * scale))}};
    if (!contrast.isEmpty())
        report.insert(QStringLiteral("high_contrast"), contrast);
    QJsonArray windows;
    const auto probe = [&](const QString& name, QWidget* window, QWidget* eye = nullptr) {
        window->show();
        if (!QTest::qWaitForWindowExposed(window, 10000)) {
            std::fprintf(stderr, "window %s never shown\n", qPrintable(name));
            std::exit(1);
        }
        // Painted and sent to the X server now; the grab is a later request of the same
        // connection, which the server answers after it.
        window->repaint();
        const QImage shot = screen->grabWindow(window->winId()).toImage();
        shot.save(out.filePath(name + QStringLiteral(".png")));
        const QRect frame = window->frameGeometry();
        QJsonObject row{
            {"name", name},
            {"frame", rect_json(QRect(frame.topLeft() * scale, frame.size() * scale))},
            {"picture", QJsonObject{{"width", shot.width()}, {"height", shot.height()}}}};
        // The colours it shows, each with its number of pixels (those of a few pixels left out:
        // the edges of letters).
        QHash<QRgb, int> counts;
        const QImage rgb = shot.convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < rgb.height(); ++y)
            for (int x = 0; x < rgb.width(); ++x) ++counts[rgb.pixel(x, y) | 0xFF000000u];
        QJsonObject colours;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
            if (it.value() >= 20)
                colours.insert(QColor(it.key()).name(), it.value());
        }
        row.insert(QStringLiteral("colours"), colours);
        if (eye != nullptr)
            row.insert(QStringLiteral("eye_picture"), eye_source(shot, window, eye, scale));
        windows.append(row);
        window->hide();
    };
    {
        // The login window's form and look (the window itself would start a discovery).
        QMainWindow login;
        Ui_MainWindow login_form;
        login_form.setupUi(&login);
        assistant::apply_styles(&login);
        probe(QStringLiteral("login"), &login, login_form.graphicsView);
        Scan wizard_window;
        probe(QStringLiteral("wizard"), &wizard_window);
        qrxv2::compat::HostKeyChange change;
        change.host = "192.0.2.1";
        change.port = 22;
        assistant::Host_key_changed host_key(nullptr, change);
        probe(QStringLiteral("host-key-changed"), &host_key);
        assistant::Main_unit_ambiguous ambiguous(nullptr, {});
        probe(QStringLiteral("main-unit-ambiguous"), &ambiguous);
    }
    report.insert(QStringLiteral("windows"), windows);
    std::fputs(QJsonDocument(report).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputs("\n", stdout);
    return 0;
}
