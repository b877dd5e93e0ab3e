// The whole assistant through one update run against a simulated mesh of eight units, driven
// the way a user drives it: log in, scan, next, choose the image, update, until the reboot
// notice. The pages are the assistant's own, built as its entry point builds them; the driver
// only fills in the login fields, presses the buttons of each page once it is shown, and answers
// the file dialog. At the end it prints its own peak resident size, and exits 0 when every unit
// holds the image intact.
//   sarn-bench-assistant-run IMAGE
// Runs in a private network namespace (the discovery goes to 255.255.255.255:20002).
#include "file_dialog.h"
#include "import_bin.h"
#include "mainwindow.h"
#include "scan.h"
#include "styles.h"
#include "update.h"
#include "window_icon.h"
#include "worker_threads.h"

#include "simulated_mesh.h"
#include "support/qrx_env.h"
#include "support/qrx_files.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <memory>

namespace {

constexpr int UNITS = 8;
constexpr int STEP_MS = 100;
constexpr qint64 RUN_LIMIT_MS = 20 * 60 * 1000;  // a bound against hangs only

void report(const char* line) {
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
}

// The newest visible page of type Page that the driver has not pressed yet.
template <typename Page>
Page* new_page(QSet<QObject*>& pressed) {
    for (QWidget* w : QApplication::allWidgets()) {
        auto* page = qobject_cast<Page*>(w);
        if (page && page->isVisible() && !pressed.contains(page)) {
            pressed.insert(page);
            return page;
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
    assistant::init_resources();
    QApplication app(argc, argv);
    if (argc != 2) {
        report("usage: sarn-bench-assistant-run IMAGE");
        return 2;
    }
    const QString image = QString::fromLocal8Bit(argv[1]);
    test::PrivateHome home;  // a fresh known-hosts store

    // Eight K7 units: the main unit and seven satellites, each on a free SSH port.
    test::UnitsimOptions options;
    options.discovery_port = 20002;
    options.bind = QStringLiteral("0.0.0.0");  // broadcasts reach only a wildcard socket
    bench::SimulatedMesh mesh(UNITS, {}, options);

    assistant::install_window_icon(app);
    assistant::set_open_file_dialog(
        [&](QWidget*, const QString&, const QString&, const QString&) { return image; });
    int exit_code = 1;
    {
        MainWindow window;
        window.show();
        QSet<QObject*> pressed;
        bool logged_in = false;
        QElapsedTimer clock;
        clock.start();
        QTimer driver;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            if (clock.elapsed() > RUN_LIMIT_MS) {
                report("the run did not reach the reboot notice in time");
                app.exit(1);
            } else if (!logged_in) {
                logged_in = true;
                window.form().lineEdit->setText(bench::OWNER_EMAIL);
                window.form().lineEdit_2->setText(bench::OWNER_PASSWORD);
                window.form().pushButton->click();  // blocks while the login runs
            } else if (auto* scan = new_page<Scan>(pressed)) {
                scan->ui.pushButton->click();
            } else if (auto* found = new_page<Scan_found>(pressed)) {
                found->ui.pushButton->click();  // "Next"
            } else if (new_page<Scan_again>(pressed)) {
                report("the scan found no unit");
                app.exit(1);
            } else if (auto* import = new_page<Import_bin>(pressed)) {
                import->ui.pushButton->click();  // "Choose File": the dialog answers with the image
            } else if (auto* update = new_page<Update>(pressed)) {
                update->ui.pushButton->click();  // "Update"
            } else if (new_page<Update_reboot>(pressed)) {
                app.exit(0);
            }
        });
        driver.start(STEP_MS);
        exit_code = app.exec();
        driver.stop();
        assistant::join_all_workers();
    }

    const uint32_t crc = test::zlib_file_crc(image);
    const qint64 size = QFileInfo(image).size();
    for (int i = 0; i < UNITS; ++i) {
        if (!mesh.holds_intact(QStringLiteral("unit%1").arg(i), size, crc)) {
            std::fprintf(stderr, "unit%d does not hold the image intact\n", i);
            exit_code = 1;
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr, "peak resident size: %ld kB\n", usage.ru_maxrss);
    return exit_code;
}
