#include "upgrade.h"

#include "console.h"

#include <chrono>

namespace assistant {

std::atomic<int> upgrade_finished_num{0};
std::atomic<int> upgrade_fap{0};

namespace {
QString address_of(const wizard::UnitRun& run) {
    return run.unit.ip.value_or(QString());
}
}  // namespace

QString finish_line(const QString& address, std::chrono::steady_clock::duration elapsed) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    return QStringLiteral("update ip finish : ") + address + QStringLiteral("  time: ") +
           QString::number(seconds) + QStringLiteral("s");
}

void UpgradeConsole::attempt_started(int, int, const wizard::UnitRun& now) {
    console_line(QStringLiteral("update ip start : ") + address_of(now));
}

void UpgradeConsole::unit_ended(int, const wizard::UnitRun& now) {
    if (!wizard::counts_as_finished(now.state)) {
        // A unit that never began (held back, or the run ended first) has nothing to report.
        if (now.attempts > 0)
            error_line(QStringLiteral("update ip failed : ") + address_of(now) +
                       QStringLiteral(" : ") + now.last.error);
        return;
    }
    // What the unit says is not judged here: a reply that parses is a finished upload.
    console_line(QStringLiteral("dejson formal result:  ") + now.last.reply_text);
    console_line(finish_line(address_of(now), now.elapsed));
    ++upgrade_finished_num;
}

}  // namespace assistant
