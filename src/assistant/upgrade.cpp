#include "upgrade.h"

#include "console.h"

#include "wizard/terminal_text.h"

#include <QCoreApplication>

#include <chrono>

namespace assistant {

std::atomic<int> upgrade_finished_num{0};
std::atomic<int> upgrade_fap{0};

namespace {
// The longest unit reply a console line shows whole.
constexpr int LONGEST_REPLY_SHOWN = 4096;

// The address as discovery gave it, never raw on a console.
QString address_of(const wizard::UnitRun& run) {
    return wizard::terminal_safe(run.unit.ip.value_or(QString()));
}
}  // namespace

QString finish_line(const QString& address, std::chrono::steady_clock::duration elapsed) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    return QStringLiteral("update ip finish : ") + address + QStringLiteral("  time: ") +
           QString::number(seconds) + QStringLiteral("s");
}

void UpgradeConsole::attempt_started(int, int attempt, const wizard::UnitRun& now) {
    if (now.main_unit && attempt == 1)
        console_line(QStringLiteral("start update fap"));
    console_line(QStringLiteral("update ip start : ") + address_of(now));
}

void UpgradeConsole::unit_ended(int, const wizard::UnitRun& now) {
    if (!wizard::counts_as_finished(now.state)) {
        // A unit that never began (held back, or the run ended first) has nothing to report.
        if (now.attempts > 0)
            error_line(QStringLiteral("update ip failed : ") + address_of(now) +
                       QStringLiteral(" : ") +
                       wizard::terminal_safe(now.last.error, LONGEST_REPLY_SHOWN));
        return;
    }
    // What the unit says is not judged here: a reply that parses is a finished upload.
    console_line(QStringLiteral("dejson formal result:  ") +
                 wizard::terminal_safe(now.last.reply_text, LONGEST_REPLY_SHOWN));
    console_line(finish_line(address_of(now), now.elapsed));
}

void UpgradeConsole::counts_changed(const wizard::RunCounts& now) {
    upgrade_finished_num = now.finished;
    upgrade_fap = now.main_unit_waiting ? 1 : 0;
}

UpgradeConsole::UpgradeConsole(std::function<void()> on_end) {
    // What runs on the GUI thread finds out there whether its page is still there.
    if (!on_end || !QCoreApplication::instance())
        return;
    on_end_relay_ = new RunEndRelay;
    on_end_relay_->setParent(QCoreApplication::instance());
    QObject::connect(on_end_relay_, &RunEndRelay::ended, on_end_relay_, std::move(on_end),
                     Qt::QueuedConnection);
}

void UpgradeConsole::run_ended(const std::vector<wizard::UnitRun>&) {
    if (on_end_relay_)
        emit on_end_relay_->ended();
}

}  // namespace assistant
