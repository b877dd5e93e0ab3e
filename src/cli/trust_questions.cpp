#include "trust_questions.h"

#include "terminal.h"

#include "wizard/terminal_text.h"
#include "wizard/update_plan.h"

#include <cstdio>

namespace cli {

namespace {

constexpr auto QUESTION_TIME_LIMIT = std::chrono::minutes(10);

void say(const QString& line) {
    std::fprintf(stderr, "%s\n", wizard::terminal_safe(line, 400).toLocal8Bit().constData());
    std::fflush(stderr);
}

QString unit_line(const wizard::NewUnit& unit) {
    return QStringLiteral("  %1:%2  %3 %4  %5")
        .arg(wizard::address_of(unit.unit))
        .arg(unit.unit.qrx_port)
        .arg(unit.unit.device_model, unit.unit.hardware_version, unit.fingerprint);
}

bool yes_to(const QString& question) {
    const std::optional<QString> answer = ask_terminal(question, QUESTION_TIME_LIMIT);
    if (!answer)
        return false;
    const QString word = answer->trimmed().toLower();
    return word == QLatin1String("y") || word == QLatin1String("yes");
}

}  // namespace

bool accept_on_terminal(const wizard::TrustRequest& request) {
    say(
        QStringLiteral("These units are not in this account's roster (compare each host key "
                       "with the one on the unit's label, if it has one):"));
    for (const wizard::NewUnit& unit : request.units) say(unit_line(unit));
    return yes_to(request.units.size() == 1
                      ? QStringLiteral("Accept this unit? [y/N] ")
                      : QStringLiteral("Accept these %1 units? [y/N] ").arg(request.units.size()));
}

bool accept_new_main_unit_on_terminal(const wizard::TrustRequest& request) {
    say(
        QStringLiteral("A main unit shows a host key this account has never had. It may be "
                       "another mesh of yours, or a device posing as your main unit while the "
                       "real one is off (compare the key with the one on its label, if it has "
                       "one):"));
    for (const wizard::NewUnit& unit : request.units) say(unit_line(unit));
    return yes_to(QStringLiteral("Accept it as the main unit of a mesh of yours? [y/N] "));
}

}  // namespace cli
