// The report's table for people: its columns by the command's kind, and which of them go, in
// their order, as the terminal narrows (a column with a dash in every row first).
#include "cli/report.h"

#include "qrx_tools/qrxv2/proto/qsn/packet.h"

#include <gtest/gtest.h>

namespace {

// Five units, each ending its own way; one of them long of model, one with a long error.
// With `keys`, as a scan with the owner's account shows them: one key accepted, one not, one
// unit whose key exchange failed.
cli::Report five_units(const char* command, bool waited_for_reboot, bool keys = false) {
    cli::Report r;
    r.command = QString::fromLatin1(command);
    const cli::Outcome outcomes[] = {cli::Outcome::updated, cli::Outcome::refused,
                                     cli::Outcome::failed, cli::Outcome::held_back,
                                     cli::Outcome::not_updatable};
    for (int i = 0; i < 5; ++i) {
        cli::UnitReport u;
        u.unit.ip = QStringLiteral("192.168.1.%1").arg(10 + i * 37);
        u.unit.qrx_port = 22 + i * 1000;
        u.unit.device_model =
            i == 4 ? QStringLiteral("K5 with a long model name") : QStringLiteral("K7");
        u.unit.hardware_version = QStringLiteral("2.%1").arg(i);
        u.role = i == 3 ? qrxv2::qsn::ROLE_MAIN_UNIT : qrxv2::qsn::ROLE_SATELLITE;
        u.outcome = outcomes[i];
        u.updatable = i != 4;
        u.interface = QStringLiteral("eth%1").arg(i);
        u.attempts = i < 3 ? i + 1 : 0;
        u.bytes_sent = 123456 * i;
        u.seconds = 1.25 * i;
        if (waited_for_reboot && i == 0)
            u.back_after_seconds = 42.5;
        if (i == 2)
            u.error = QStringLiteral("connection refused by the unit after a long wait");
        if (keys)
            u.key = cli::KeyReport{
                i == 1 ? QString() : QStringLiteral("SHA256:") + QString(43, QChar(u'A' + i)),
                i == 0,
                i == 1 ? QStringLiteral("Connection refused") : QString(),
                {}};
        r.units.push_back(u);
    }
    return r;
}

TEST(ReportTable, ColumnsGoInTheirOrderAsTheTerminalNarrows) {
    const struct {
        const char* command;
        bool waited;
        bool keys;
        int width;  // 0: as wide as it needs
        const char* heading;
    } rows[] = {
        {"scan", false, false, 0, "address port role model hw updatable interface"},
        {"scan", false, false, 80, "address port role model hw updatable"},
        {"scan", false, true, 0,
         "address port role model hw updatable interface accepted fingerprint"},
        {"scan", false, true, 80, "address port role updatable accepted"},
        {"update", false, false, 0,
         "address port role model hw outcome attempts bytes sent seconds back after detail"},
        {"update", false, false, 200,
         "address port role model hw outcome attempts bytes sent seconds back after detail"},
        {"update", false, false, 130,
         "address port role model hw outcome attempts bytes sent seconds back after"},
        {"update", false, false, 100, "address port role model hw outcome attempts seconds"},
        {"update", true, false, 100, "address port role model hw outcome attempts back after"},
        {"update", true, false, 80, "address port role model hw outcome"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.command) + " at " + std::to_string(row.width));
        const QStringList lines =
            cli::report_table(five_units(row.command, row.waited, row.keys), row.width).split('\n');
        EXPECT_EQ(lines.front().simplified().toStdString(), row.heading);
        if (row.width > 0) {
            for (const QString& line : lines)
                EXPECT_LE(line.size(), row.width) << line.toStdString();
        }
    }
}

}  // namespace
