// The handlers of the command table's rows and the program's run (main.cpp only calls it); in
// the library, so that code reading the table links without the program.
#include "commands.h"
#include "arguments.h"
#include "closing_sentence.h"
#include "command_docs.h"
#include "completion.h"
#include "exit_codes.h"
#include "output_file.h"
#include "password_input.h"
#include "progress_display.h"
#include "report.h"
#include "terminal.h"
#include "trust_questions.h"
#include "update_run.h"

#include "qrx_tools/qrxv2/proto/compat/process_hardening.h"
#include "qrx_tools/qrxv2/proto/qrx/known_hosts.h"
#include "wizard/discovery_runs.h"
#include "wizard/firmware_image.h"
#include "wizard/known_hosts_location.h"
#include "wizard/login.h"
#include "wizard/run_image.h"
#include "wizard/terminal_text.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using cli::Destination;
using cli::Report;

constexpr auto INTERRUPT_POLL = std::chrono::milliseconds(50);

// Error lines quote units, the network and the command line: made safe, and long enough for a
// whole message.
constexpr int ERROR_LINE_MAX_CHARS = 4000;

// The test suite forces an internal error through this, to see its report and exit code.
constexpr const char* TEST_FAULT_VARIABLE = "SARN_K7_UPDATE_TEST_FAULT";

void error_line(const QString& text) {
    std::fprintf(stderr, "sarn-k7-update: %s\n",
                 wizard::terminal_safe(text, ERROR_LINE_MAX_CHARS).toLocal8Bit().constData());
    std::fflush(stderr);
}

// The table fits the terminal it is shown on; in a file or a pipe it keeps its whole width. The
// closing sentence is for a person: on a terminal, or with --verbose; never with --json.
Destination destination(bool json, const QString& file, bool verbose = false) {
    Destination to{json, file};
    if (!json && file.isEmpty())
        to.columns = cli::terminal_columns(stdout);
    to.closing_sentence = !json && (cli::is_terminal(stdout) || verbose);
    return to;
}

// The closing sentence on standard output, in lines that fit the terminal.
void write_closing_sentence(const Report& report, int exit_code, const Destination& to) {
    const QString sentence = cli::closing_sentence(report, exit_code);
    if (sentence.isEmpty())
        return;
    const QStringList lines =
        to.columns > 0 ? cli::wrapped_lines(sentence, to.columns) : QStringList{sentence};
    const QByteArray bytes = lines.join('\n').toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// Writes the report; the exit code stays, or becomes 74 when it could not be written.
int deliver(const Report& report, int exit_code, const Destination& to) {
    const QByteArray bytes =
        to.json ? cli::report_json(report) : cli::report_table(report, to.columns).toUtf8();
    QString failure;
    if (!to.file.isEmpty()) {
        if (const QString why = cli::write_file_in_place(to.file, bytes); !why.isEmpty())
            failure = QStringLiteral("cannot write the report to %1: %2").arg(to.file, why);
    } else if (!bytes.isEmpty()) {
        const size_t written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        if (written != size_t(bytes.size()) || std::fflush(stdout) != 0 || std::ferror(stdout))
            failure = QStringLiteral("cannot write the report to standard output: %1")
                          .arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (failure.isEmpty()) {
        if (to.closing_sentence)
            write_closing_sentence(report, exit_code, to);
        return exit_code;
    }
    error_line(failure);
    return cli::exit_code_of(cli::ErrorKind::write_failed);
}

Report error_report(const QString& command, cli::ErrorKind kind, const QString& message) {
    Report r;
    r.command = command;
    r.started = r.ended = QDateTime::currentDateTimeUtc();
    r.error = cli::RunError{kind, message};
    return r;
}

// The run's image, taken once by the core's rule (the name, the size, the published checksums,
// the handle every upload reads); with --force, another name is only worth a warning.
wizard::TakenRunImage take_image(const cli::Arguments& args) {
    wizard::TakenRunImage taken;
    try {
        taken = wizard::take_run_image(cli::image_wish(args.image, args.force, args.sha256));
    } catch (const wizard::ImageNameError& e) {
        throw cli::ImageUnreadable(
            (QString::fromUtf8(e.what()) + QStringLiteral("; give --force to send it all the same"))
                .toStdString());
    } catch (const wizard::ImageUnreadableError& e) {
        throw cli::ImageUnreadable(e.what());
    }
    if (taken.unusual_name)
        error_line(
            QStringLiteral("warning: %1 does not end in \"%2\", as firmware images do; it is "
                           "sent as it is")
                .arg(args.image, wizard::FIRMWARE_SUFFIX));
    return taken;
}

cli::ProgressStyle style_of(const cli::Arguments& args) {
    if (args.quiet)
        return cli::ProgressStyle::quiet;
    if (args.progress_json())
        return cli::ProgressStyle::json;
    if (args.verbose)
        return cli::ProgressStyle::verbose;
    return cli::can_redraw_standard_error() ? cli::ProgressStyle::redraw
                                            : cli::ProgressStyle::lines;
}

// Runs `body` on a thread of its own and waits for it. An interrupt gives it until the
// interrupt's deadline to end in order; when it has not by then (or has settled the record while
// its uploads still wait on the network), the report is written from the record as it stands and
// the program ends. A step that ends by the deadline itself (the uploads) is not cut short.
int execute(cli::RunRecord& record, const std::function<void()>& body, const Destination& to,
            cli::ProgressDisplay& display) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread worker([shared, &record, &body] {
        try {
            if (const char* fault = std::getenv(TEST_FAULT_VARIABLE);
                fault && QByteArray(fault) == "internal")
                throw cli::InternalError("an internal error forced by " +
                                         std::string(TEST_FAULT_VARIABLE));
            body();
        } catch (...) {
            // An interrupt is noted below, from the interrupt itself.
            const cli::RunError error = cli::run_error_of(std::current_exception());
            if (error.kind != cli::ErrorKind::interrupted)
                record.fail(error.kind, error.message);
        }
        std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->ended.notify_all();
    });

    std::optional<Clock::time_point> deadline;
    {
        std::unique_lock lock(shared->mutex);
        while (!shared->done) {
            shared->ended.wait_for(lock, INTERRUPT_POLL);
            if (!deadline) {
                deadline = cli::interrupt_deadline();
                if (deadline) {
                    lock.unlock();
                    display.interrupted();
                    lock.lock();
                }
            }
            if (deadline && !shared->done && Clock::now() >= deadline && !record.ends_by_deadline())
                break;
            if (!shared->done && record.settled())
                break;
        }
    }
    const int interrupt = cli::interrupt_exit_code();
    const std::optional<cli::RunError> error = record.report().error;
    if (interrupt != 0 && !(error && error->kind == cli::ErrorKind::internal))
        record.fail(cli::ErrorKind::interrupted, QStringLiteral("interrupted by a signal"));
    bool done = false;
    {
        std::lock_guard lock(shared->mutex);
        done = shared->done;
    }
    // The progress is drawn a last time, and nothing after it: the report stays whole on screen.
    display.finish();
    if (!done) {
        // The run is left behind, still waiting on the network: its sessions end with the process.
        const int code = deliver(record.report(), record.exit_code(), to);
        worker.detach();
        cli::end_process_now(code);
    }
    worker.join();
    return deliver(record.report(), record.exit_code(), to);
}

// How the discovery runs are aimed: every interface that can broadcast, or the chosen ones.
wizard::DiscoverySettings discovery_of(const cli::Arguments& args) {
    wizard::DiscoverySettings settings;
    if (!args.interfaces.isEmpty())
        settings.interfaces = args.interfaces;
    return settings;
}

// Every --interface names an interface that can broadcast here.
void check_interfaces(const QStringList& chosen) {
    if (chosen.isEmpty())
        return;
    const QStringList known = wizard::discovery_interface_names();
    for (const QString& name : chosen) {
        if (!known.contains(name))
            throw cli::UsageError(
                QStringLiteral("--interface: no interface named \"%1\" is up and can broadcast "
                               "here; the ones that can: %2")
                    .arg(name, known.isEmpty() ? QStringLiteral("none") : known.join(", "))
                    .toStdString());
    }
}

int scan(const cli::Arguments& args, const Destination& to) {
    cli::RunRecord record(QStringLiteral("scan"));
    cli::ProgressDisplay display(style_of(args), stderr);
    wizard::DiscoverySettings discovery = discovery_of(args);
    discovery.silence_seconds = args.scan_timeout_seconds;
    return execute(
        record,
        [&] {
            cli::run_scan(discovery, display, record,
                          args.email.isEmpty() ? QString() : wizard::owner_digest_of(args.email));
        },
        to, display);
}

int update(const cli::Arguments& args, const Destination& to) {
    const wizard::TakenRunImage image = take_image(args);
    // No core dump while the password is in memory; made before it and ended after its wipe.
    const qrxv2::compat::NoCoreDumps no_core_dumps;
    cli::Password password = cli::read_password(args.password_stdin, args.email);
    cli::UpdateSettings settings;
    settings.image = args.image;
    settings.taken_image = image;
    settings.sha256 = args.sha256;
    settings.email = args.email;
    settings.password = password.text();
    settings.retries = args.retries;
    settings.parallel = args.parallel;
    settings.wait_reboot_seconds = args.wait_reboot_seconds;
    settings.dry_run = args.dry_run;
    settings.discovery = discovery_of(args);
    settings.accept_new_units = args.accept_new_units;
    if (!args.yes && !args.json && !args.dry_run && cli::can_ask_terminal()) {
        settings.confirm = cli::confirm_on_terminal;
        settings.ask_new_main_unit = cli::accept_new_main_unit_on_terminal;
    }
    // The passwords typed again live as long as the first, and are wiped with the run.
    std::list<cli::Password> typed_again;
    if (!args.password_stdin)
        settings.ask_password_again = [&]() -> std::optional<QString> {
            // sudo's words, beside the prompt (shown with --quiet too, as the prompt is).
            std::fputs("Sorry, try again.\n", stderr);
            try {
                typed_again.push_back(cli::read_password(false, args.email));
            } catch (const cli::UsageError&) {
                return std::nullopt;  // nothing typed: the refusal stands
            }
            return typed_again.back().text();
        };

    cli::RunRecord record(QStringLiteral("update"));
    const cli::ProgressStyle style = style_of(args);
    int code = 0;
    {
        cli::ProgressDisplay display(
            style, stderr, style == cli::ProgressStyle::redraw ? cli::terminal_columns() : 0);
        code = execute(
            record,
            [&] {
                cli::run_update(settings, display, record);
                // No session needs the password any more: wipe it (and every copy sharing it).
                password.wipe();
                for (cli::Password& again : typed_again) again.wipe();
            },
            to, display);
    }
    return code;
}

int forget(const cli::Arguments& args) {
    const qrxv2::KnownHostsStore store;
    const QString name =
        qrxv2::KnownHostsStore::entry_name(args.forget_host, uint16_t(args.forget_port));
    const int removed = store.forget(args.forget_host, uint16_t(args.forget_port));
    if (removed == 0) {
        error_line(QStringLiteral("no host key is recorded for %1 in %2").arg(name, store.path()));
        return cli::EXIT_NOTHING_FORGOTTEN;
    }
    error_line(QStringLiteral("forgot the host key of %1 (%2 removed from %3)")
                   .arg(name, cli::counted(removed, "line", "lines"), store.path()));
    return cli::EXIT_DONE;
}

int generate(const QString& path, const QString& text) {
    QSaveFile file(path);
    const QByteArray bytes = text.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        error_line(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        return cli::exit_code_of(cli::ErrorKind::write_failed);
    }
    return cli::EXIT_DONE;
}

int plain_output(const QByteArray& bytes) {
    if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) != size_t(bytes.size()) ||
        std::fflush(stdout) != 0) {
        error_line(QStringLiteral("cannot write to standard output"));
        return cli::exit_code_of(cli::ErrorKind::write_failed);
    }
    return cli::EXIT_DONE;
}

// The report of a command line that failed before or outside a run: the message on standard
// error, and with --json the report with the error; the exit code is its kind's.
int report_failure(const std::exception_ptr& failure, const QStringList& args,
                   const cli::ReportWish& wish, const Destination& to, const QString& image_path) {
    const cli::RunError error = cli::run_error_of(failure);
    error_line(error.message);
    if (error.kind == cli::ErrorKind::usage)
        error_line(args.isEmpty() ? QStringLiteral("try: sarn-k7-update --help")
                   : wish.command.isEmpty()
                       ? QStringLiteral("see: sarn-k7-update --help")
                       : QStringLiteral("see: sarn-k7-update %1 --help").arg(wish.command));
    const int code = cli::exit_code_of(error.kind);
    if (!to.json)
        return code;
    Report r = error_report(wish.command, error.kind, error.message);
    if (error.kind == cli::ErrorKind::image_unreadable)
        r.image = cli::ImageReport{QFileInfo(image_path).absoluteFilePath(), {}, {}, {}};
    return deliver(r, code, to);
}

}  // namespace

// The handlers of the command table's rows.
namespace cli {

int run_help(const Arguments& args, const Destination&) {
    return plain_output(help_text(args.help_command).toUtf8());
}

int run_version(const Arguments&, const Destination&) {
    return plain_output(QByteArrayLiteral("sarn-k7-update " SARN_VERSION "\n"));
}

int run_generate_man(const Arguments& args, const Destination&) {
    return generate(args.generated_file, manual_page(QStringLiteral(SARN_VERSION)));
}

int run_generate_completion(const Arguments& args, const Destination&) {
    return generate(args.generated_file, bash_completion());
}

int run_generate_manual_text(const Arguments& args, const Destination&) {
    return generate(args.generated_file, manual_text(QStringLiteral(SARN_VERSION)));
}

int run_complete_args(const Arguments& args, const Destination&) {
    return plain_output(candidates_text(complete_line(args.completion_line)).toUtf8());
}

int run_scan_command(const Arguments& args, const Destination& to) {
    return scan(args, to);
}

int run_update_command(const Arguments& args, const Destination& to) {
    return update(args, to);
}

int run_forget(const Arguments& args, const Destination&) {
    return forget(args);
}

}  // namespace cli

int cli::updater_main(int argc, char* argv[]) {
    qrxv2::compat::harden_process();
    cli::install_interrupt_handlers();
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    const cli::ReportWish wish = cli::report_wish(args);
    Destination to = destination(wish.json, wish.output_file);
    QString image_path;  // for the report of an unreadable image
    try {
        wizard::use_shared_known_hosts();
        const cli::Arguments parsed = cli::parse_arguments(args);
        to = destination(parsed.json, parsed.output_file, parsed.verbose);
        image_path = parsed.image;
        check_interfaces(parsed.interfaces);
        return parsed.run(parsed, to);
    } catch (...) {
        return report_failure(std::current_exception(), args, wish, to, image_path);
    }
}
