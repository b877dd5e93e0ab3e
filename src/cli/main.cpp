// sarn-k7-update: the wizard's update, from the command line (see help_text() for the commands).
#include "arguments.h"
#include "exit_codes.h"
#include "password_input.h"
#include "progress_display.h"
#include "report.h"
#include "terminal.h"
#include "update_run.h"

#include "qrx_tools/qrxv2/proto/qrx/known_hosts.h"
#include "wizard/known_hosts_location.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>

namespace {

void error_line(const QString& text) {
    std::fprintf(stderr, "sarn-k7-update: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

void write_out(const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// A readable regular file; a name without ".bin" is only worth a warning.
void check_image(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists())
        throw cli::UsageError(QStringLiteral("IMAGE %1 does not exist").arg(path).toStdString());
    if (!info.isFile())
        throw cli::UsageError(
            QStringLiteral("IMAGE %1 is not a regular file").arg(path).toStdString());
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw cli::UsageError(QStringLiteral("IMAGE %1 cannot be read: %2")
                                  .arg(path, file.errorString())
                                  .toStdString());
    if (info.size() == 0)
        throw cli::UsageError(QStringLiteral("IMAGE %1 is empty").arg(path).toStdString());
    if (!path.endsWith(QLatin1String(".bin")))
        error_line(
            QStringLiteral(
                "warning: %1 does not end in \".bin\", as firmware images do; it is sent as it is")
                .arg(path));
}

int scan(const cli::Arguments& args) {
    const cli::ScanResult result = cli::scan_mesh(args.scan_timeout_seconds);
    if (!result.interrupted.isEmpty())
        error_line(QStringLiteral("the scan ended early on a bad reply: ") + result.interrupted);
    if (args.json) {
        write_out(cli::scan_json(result.units));
    } else if (!result.units.empty()) {
        write_out(cli::scan_table(result.units).toLocal8Bit());
    }
    if (result.units.empty()) {
        error_line(QStringLiteral("no unit answered"));
        return cli::EXIT_NO_MAIN_UNIT;
    }
    return cli::EXIT_ALL_UPDATED;
}

int update(const cli::Arguments& args) {
    check_image(args.image);
    cli::UpdateSettings settings;
    settings.image = args.image;
    settings.email = args.email;
    settings.password = cli::read_password(args.password_stdin, args.email);
    settings.retries = args.retries;
    settings.parallel = args.parallel;
    settings.wait_reboot_seconds = args.wait_reboot_seconds;

    const bool redraw = cli::is_terminal(stderr) && cli::enable_terminal_drawing();
    cli::UpdateResult result;
    {
        cli::ProgressDisplay display(redraw, stderr, redraw ? cli::terminal_columns() : 0);
        result = cli::run_update(settings, display);
    }
    if (args.json) {
        write_out(cli::update_json(result.image, result.units));
    } else if (result.has_report) {
        write_out(cli::update_table(result.image, result.units).toLocal8Bit());
    }
    return result.exit_code;
}

int forget(const cli::Arguments& args) {
    const qrxv2::KnownHostsStore store;
    const QString name =
        qrxv2::KnownHostsStore::entry_name(args.forget_host, uint16_t(args.forget_port));
    const int removed = store.forget(args.forget_host, uint16_t(args.forget_port));
    if (removed == 0) {
        error_line(QStringLiteral("no host key is recorded for %1 in %2").arg(name, store.path()));
    } else {
        error_line(QStringLiteral("forgot the host key of %1 (%2 line(s) removed from %3)")
                       .arg(name)
                       .arg(removed)
                       .arg(store.path()));
    }
    return cli::EXIT_ALL_UPDATED;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    try {
        wizard::use_shared_known_hosts();
        const cli::Arguments parsed = cli::parse_arguments(args);
        switch (parsed.command) {
            case cli::Command::help:
                write_out(cli::help_text().toLocal8Bit());
                return cli::EXIT_ALL_UPDATED;
            case cli::Command::version:
                write_out(QByteArrayLiteral("sarn-k7-update " SARN_VERSION "\n"));
                return cli::EXIT_ALL_UPDATED;
            case cli::Command::scan:
                return scan(parsed);
            case cli::Command::update:
                return update(parsed);
            case cli::Command::forget:
                return forget(parsed);
        }
    } catch (const cli::UsageError& e) {
        error_line(QString::fromUtf8(e.what()));
        if (args.isEmpty() || !e.what()[0])
            error_line(QStringLiteral("try: sarn-k7-update --help"));
        else
            error_line(QStringLiteral("see: sarn-k7-update --help"));
        return cli::EXIT_BAD_USAGE;
    } catch (const std::exception& e) {
        error_line(QString::fromUtf8(e.what()));
        return cli::EXIT_NOT_ALL_UPDATED;
    }
    return cli::EXIT_BAD_USAGE;
}
