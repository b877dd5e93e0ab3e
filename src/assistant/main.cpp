// The Sarn K7 Update Assistant: the login window first; every later page follows from it.
#include <QApplication>

#include "display_scaling.h"
#include "mainwindow.h"
#include "restart.h"
#include "styles.h"
#include "window_icon.h"
#include "worker_threads.h"

#include "qrx_tools/qrxv2/proto/compat/process_hardening.h"
#include "wizard/discovery_runs.h"
#include "wizard/global_vars.h"
#include "wizard/known_hosts_location.h"

#include <cstdio>
#include <memory>

int main(int argc, char* argv[]) {
    qrxv2::compat::harden_process();
    // The images live in a static library: register them before any form draws one.
    assistant::init_resources();
    // "Update Again" starts the program with its arguments as given, before Qt takes its own.
    assistant::keep_program_arguments(argc, argv);
    // At the system's display scaling (lowered where the windows would not fit the screen).
    const std::unique_ptr<QApplication> application = assistant::make_application(argc, argv);
    QApplication& app = *application;
    assistant::keep_windows_on_screen(app);
    // The desktop's high contrast, when it asks for it.
    assistant::follow_desktop_contrast();
    if (!wizard::take_discovery_address(wizard::global_vars(), app.arguments())) {
        std::fprintf(stderr, "%s takes a dotted IPv4 address (127.0.0.1, say)\n",
                     wizard::DISCOVERY_ADDRESS_OPTION);
        return 64;
    }
    assistant::install_window_icon(app);
    wizard::use_shared_known_hosts();

    int exit_code = 0;
    {
        // The window may hold the account's password from the login until the run's end: no
        // core dump for as long as it is open (and none that LeakSanitizer's check at exit
        // would need, so it ends before that).
        const qrxv2::compat::NoCoreDumps no_core_dumps;
        MainWindow window;
        window.show();
        exit_code = app.exec();
        // Workers are never detached: every one ends before the pages they may report to go.
        assistant::join_all_workers();
    }
    return exit_code;
}
