/*
 * Turns a finished run's report into the words a person reads last. closing_sentence chooses by
 * the command's kind: a run with outcomes gets the clauses of update_clauses, a search for units
 * gets a count, and other commands get an empty string. exit_words then adds the exit status, and
 * the parts are joined with semicolons. unit_reason explains a single unit; it shares
 * unit_message, holding_back and interrupted with the sentence, so both give the same account.
 * Nothing is kept between calls, the report is only read, and names, messages and errors taken
 * from units pass through terminal_safe before they are shown.
 */
#include "closing_sentence.h"
#include "command_table.h"

#include "qrx_tools/qrxv2/proto/qsn/packet.h"
#include "wizard/terminal_text.h"
#include "wizard/update_plan.h"

#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <map>

namespace cli {

namespace {

// A unit's own message is shown whole up to this length; a longer one is cut.
constexpr int UNIT_MESSAGE_MAX_CHARS = 200;
// An error of the program is shown up to this length in a reason (the report keeps it whole).
constexpr int ERROR_MAX_CHARS = 400;
// A list of units names this many; the rest are counted.
constexpr int NAMED_UNITS = 4;

// What the unit said in words besides its error code, when it said anything.
QString unit_message(const std::optional<QJsonValue>& reply) {
    // The reply may be absent, or be JSON that is not an object; both count as the unit having
    // said nothing.
    if (!reply || !reply->isObject())
        return {};
    const QJsonObject o = reply->toObject();
    // The keys are tried in this order and the first string that is not blank wins: {"message": "
    // ", "msg": "wrong model"} gives "wrong model". A value that is not a string is passed over.
    for (const char* key : {"message", "msg", "error_message", "reason"})
        if (o.value(QLatin1String(key)).isString() &&
            !o.value(QLatin1String(key)).toString().trimmed().isEmpty())
            return o.value(QLatin1String(key)).toString().trimmed();
    // Callers take an empty result as the sign to show the error code alone.
    return {};
}

// The unit as a person tells it: its address, with the port when another unit shares it.
QString name_of(const Report& report, const UnitReport& unit) {
    const QString address = wizard::address_of(unit.unit);
    // The unit itself is among those counted, so an address of its own gives 1 and only 2 or more
    // brings the port in. Two units behind one address on ports 22 and 2222 are thus both named
    // with their port.
    int sharing = 0;
    for (const UnitReport& other : report.units)
        sharing += wizard::address_of(other.unit) == address ? 1 : 0;
    const QString name =
        sharing > 1 ? QStringLiteral("%1:%2").arg(address).arg(unit.unit.qrx_port) : address;
    return wizard::terminal_safe(name, 80);
}

// "A", "A and B", "A, B and C", "A, B, C, D and 3 more".
QString listed(const QStringList& names) {
    // At least one name is required: with an empty list takeLast() below would have nothing to
    // take. The callers test the count of the outcome, or that the list has entries, first.
    if (names.size() == 1)
        return names.front();
    QStringList shown = names.mid(0, NAMED_UNITS);
    const int more = int(names.size()) - int(shown.size());
    // Seven names show four and end in "and 3 more". With two to four names nothing is left over,
    // so the last shown name is moved behind the "and" instead: four give "A, B, C and D".
    const QString last = more > 0 ? QStringLiteral("%1 more").arg(more) : shown.takeLast();
    return shown.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

bool is_main_unit(const UnitReport& unit) {
    return unit.role == qrxv2::qsn::ROLE_MAIN_UNIT;
}

// The satellites whose failure held the main unit back: planned, and not updated.
QStringList holding_back(const Report& report) {
    // A satellite that took the image but did not answer again (not_back) does not count as a
    // holder, just as update_clauses counts it among the updated ones.
    QStringList names;
    for (const UnitReport& u : report.units)
        if (u.updatable && !is_main_unit(u) && u.outcome != Outcome::updated &&
            u.outcome != Outcome::not_back)
            names << name_of(report, u);
    return names;
}

bool interrupted(const Report& report) {
    // An interrupt is recorded as an error of its own kind, so code that tells the two apart must
    // ask this before it looks at report.error alone.
    return report.error && report.error->kind == ErrorKind::interrupted;
}

QString error_meaning(ErrorKind kind) {
    // The table's meaning without its asides in parentheses, which nest badly in the sentence.
    for (const ErrorKindRow& row : error_kind_table())
        if (row.kind == kind)
            return QString::fromLatin1(row.meaning).section(QStringLiteral(" ("), 0, 0);
    // Reached when the table has no row for the kind.
    return QStringLiteral("a fault of the program itself");
}

// The exit status in words, as this run earned it.
QString exit_words(const Report& report, int exit_code) {
    // The order of the tests matters. A report that could not be written outranks what the run
    // achieved, and an error outranks the outcomes. The exit codes of an update are looked at
    // last, because 0 means something else for a command that reports no outcomes.
    QString words;
    if (exit_code == EXIT_WRITE_FAILED)
        words = QStringLiteral("the report could not be written");
    else if (report.error)
        words = error_meaning(report.error->kind);
    else if (!reports_outcomes(report))
        words =
            exit_code == 0 ? QStringLiteral("units answered") : QStringLiteral("no unit answered");
    else if (exit_code == EXIT_ALL_UPDATED)
        words = report.dry_run ? QStringLiteral("the plan is ready")
                : std::any_of(report.units.begin(), report.units.end(),
                              [](const UnitReport& u) { return u.outcome == Outcome::updated; })
                    ? QStringLiteral("every unit to update was updated")
                    : QStringLiteral("nothing was sent");
    else if (exit_code == EXIT_NOT_ALL_UPDATED)
        words = QStringLiteral("not every unit was updated");
    else if (exit_code == EXIT_NOTHING_TO_UPDATE)
        words = QStringLiteral("nothing to update");
    else
        words = QStringLiteral("see --help");
    // The words go in last, so a percent sign in them is not taken for a marker.
    return QStringLiteral("exit status %1 (%2)").arg(exit_code).arg(words);
}

// The clauses of an update's sentence, in the order a person acts on them.
QStringList update_clauses(const Report& report) {
    // Both maps are filled in the same pass, so the front entries of named[o] and units[o] are the
    // same unit. The pointers lead into report.units and last as long as the report does.
    std::map<Outcome, QStringList> named;
    std::map<Outcome, std::vector<const UnitReport*>> units;
    for (const UnitReport& u : report.units) {
        named[u.outcome] << name_of(report, u);
        units[u.outcome].push_back(&u);
    }
    // operator[] adds an empty list for an outcome no unit had, which makes its count 0; the
    // lambda therefore needs the map to be modifiable.
    const auto count = [&](Outcome o) { return int(named[o].size()); };
    QStringList clauses;

    // The opening clause is one of three. With no units and no error there is none, and the
    // sentence starts with a later part.
    if (report.dry_run) {
        clauses << QStringLiteral("dry run: %1 would be updated and nothing was sent")
                       .arg(counted(count(Outcome::planned), "unit", "units"));
    } else if (count(Outcome::updated) + count(Outcome::not_back) > 0) {
        // A unit that did not come back has taken the image, so it is counted here too and gets a
        // clause of its own below: 3 updated and 1 not back open with 4 updated.
        const int n = count(Outcome::updated) + count(Outcome::not_back);
        clauses << QStringLiteral("%1 updated").arg(counted(n, "unit was", "units were"));
    } else if (!report.units.empty() || report.error) {
        clauses << QStringLiteral("no unit was updated");
    }

    // Each clause: what happened, then what to do.
    if (count(Outcome::refused) == 1) {
        // A single refusal has room for the unit's own words. With several, the next branch names
        // the units and points to the table above.
        const UnitReport& u = *units[Outcome::refused].front();
        const QString said = unit_message(u.reply);
        const QString code = QStringLiteral("error_code %1").arg(u.error_code.value_or(0));
        // Name and message are passed in one arg() call, which fills both markers in a single
        // pass. Chained calls would read a "%2" inside the unit's message as a marker.
        clauses << QStringLiteral(
                       "%1 refused the image (%2): see to what the unit says, then run "
                       "again")
                       .arg(named[Outcome::refused].front(),
                            said.isEmpty()
                                ? code
                                : QLatin1Char('"') +
                                      wizard::terminal_safe(said, UNIT_MESSAGE_MAX_CHARS) +
                                      QStringLiteral("\", ") + code);
    } else if (count(Outcome::refused) > 1) {
        clauses << QStringLiteral(
                       "%1 refused the image: see to what the units say (above), then "
                       "run again")
                       .arg(listed(named[Outcome::refused]));
    }
    if (count(Outcome::failed) == 1) {
        const UnitReport& u = *units[Outcome::failed].front();
        // The reason in parentheses is the one the table gives for this unit, cut to
        // ERROR_MAX_CHARS.
        clauses << QStringLiteral(
                       "the upload to %1 failed (%2): make sure it is on and "
                       "reachable, then run again")
                       .arg(named[Outcome::failed].front(), unit_reason(report, u));
    } else if (count(Outcome::failed) > 1) {
        clauses << QStringLiteral(
                       "the uploads to %1 failed: make sure they are on and "
                       "reachable, then run again")
                       .arg(listed(named[Outcome::failed]));
    }
    if (count(Outcome::not_accepted) > 0) {
        const bool one = count(Outcome::not_accepted) == 1;
        clauses << QStringLiteral(
                       "%1 %2 new to this account's roster and got no password: if %3 yours, "
                       "run again with --accept-new-units")
                       .arg(listed(named[Outcome::not_accepted]),
                            one ? QStringLiteral("is") : QStringLiteral("are"),
                            one ? QStringLiteral("it is") : QStringLiteral("they are"));
    }
    if (count(Outcome::held_back) > 0) {
        // unit_reason takes its holders from the same function, so the table and the sentence
        // blame the same satellites.
        const QStringList holders = holding_back(report);
        const QString which = holders.isEmpty() ? QStringLiteral("a satellite") : listed(holders);
        clauses << QStringLiteral(
                       "the main unit %1 was held back, unchanged, because %2 %3 not "
                       "updated: fix %4 and run again")
                       .arg(listed(named[Outcome::held_back]), which,
                            holders.size() == 1 ? QStringLiteral("was") : QStringLiteral("were"),
                            holders.size() == 1 ? which : QStringLiteral("them"));
    }
    if (count(Outcome::interrupted) > 0)
        clauses << QStringLiteral(
                       "the interrupt cut the upload to %1, which kept %2 firmware: "
                       "run again to update %3")
                       .arg(listed(named[Outcome::interrupted]),
                            count(Outcome::interrupted) == 1 ? QStringLiteral("its old")
                                                             : QStringLiteral("their old"),
                            count(Outcome::interrupted) == 1 ? QStringLiteral("it")
                                                             : QStringLiteral("them"));
    if (count(Outcome::not_started) > 0) {
        const bool one = count(Outcome::not_started) == 1;
        // An interrupt also sets report.error, so it is tested first; the other way round it would
        // read as "the run stopped first". Without an error, units left unstarted mean the update
        // was not confirmed. unit_reason repeats this choice and must stay in step.
        const QString why = interrupted(report) ? QStringLiteral("the run was interrupted first")
                            : report.error      ? QStringLiteral("the run stopped first")
                                                : QStringLiteral("the update was not confirmed");
        clauses << QStringLiteral("%1 %2 not started because %3: run again to update %4")
                       .arg(listed(named[Outcome::not_started]),
                            one ? QStringLiteral("was") : QStringLiteral("were"), why,
                            one ? QStringLiteral("it") : QStringLiteral("them"));
    }
    if (count(Outcome::not_back) > 0) {
        const bool one = count(Outcome::not_back) == 1;
        clauses << QStringLiteral(
                       "%1 took the image but did not answer again within "
                       "--wait-reboot: check that %2 restarted")
                       .arg(listed(named[Outcome::not_back]),
                            one ? QStringLiteral("it") : QStringLiteral("they"));
    }
    if (count(Outcome::not_updatable) > 0) {
        const bool one = count(Outcome::not_updatable) == 1;
        // These units are counted and not named, since nothing has to be done about them.
        clauses << QStringLiteral("%1 of another model or hardware version %2 left alone")
                       .arg(counted(count(Outcome::not_updatable), "unit", "units"),
                            one ? QStringLiteral("was") : QStringLiteral("were"));
    }
    return clauses;
}

}  // namespace

QString unit_reason(const Report& report, const UnitReport& unit) {
    // An outcome without a case ends at the empty return below. A new one needs a case here, and a
    // clause in update_clauses if the sentence is to mention it.
    switch (unit.outcome) {
        case Outcome::refused: {
            const QString code = QStringLiteral("error_code %1").arg(unit.error_code.value_or(0));
            const QString said = unit_message(unit.reply);
            // The code stands in parentheses here, while update_clauses puts a comma before it
            // because its whole reason is already in parentheses.
            return said.isEmpty()
                       ? code
                       : QLatin1Char('"') + wizard::terminal_safe(said, UNIT_MESSAGE_MAX_CHARS) +
                             QStringLiteral("\" (") + code + QLatin1Char(')');
        }
        case Outcome::failed:
            return unit.error.isEmpty() ? QStringLiteral("the upload did not end")
                                        : wizard::terminal_safe(unit.error, ERROR_MAX_CHARS);
        case Outcome::held_back: {
            const QStringList holders = holding_back(report);
            if (holders.isEmpty())
                return QStringLiteral("a satellite was not updated");
            return QStringLiteral("%1 %2 not updated")
                .arg(listed(holders),
                     holders.size() == 1 ? QStringLiteral("was") : QStringLiteral("were"));
        }
        case Outcome::interrupted:
            return QStringLiteral("the interrupt cut its upload; it keeps its old firmware");
        case Outcome::not_started:
            return interrupted(report) ? QStringLiteral("the run was interrupted first")
                   : report.error      ? QStringLiteral("the run stopped first")
                                       : QStringLiteral("the update was not confirmed");
        case Outcome::not_back:
            return QStringLiteral("took the image, but did not answer again within --wait-reboot");
        case Outcome::planned:
            // In a plan the useful fact is the unit's place in the sequence, not a reason.
            return QStringLiteral("order %1").arg(unit.order);
        case Outcome::not_accepted:
            return QStringLiteral(
                "new to this account's roster and not accepted: it got no "
                "password (accept it with --accept-new-units)");
        case Outcome::updated:
        case Outcome::not_updatable:
            break;
    }
    return {};
}

QString closing_sentence(const Report& report, int exit_code) {
    QStringList clauses;
    if (reports_outcomes(report)) {
        clauses = update_clauses(report);
    } else if (report_kind_of(report.command) == ReportKind::units_found) {
        // Of the units that answered, this counts those that can be updated: with 3 answers and 2
        // updatable, the text says that 3 answered, 2 of them supported.
        int updatable = 0;
        for (const UnitReport& u : report.units) updatable += u.updatable ? 1 : 0;
        clauses << (report.units.empty()
                        ? QStringLiteral("no unit answered")
                        : QStringLiteral("%1 answered, %2 of them of the supported model and "
                                         "hardware versions")
                              .arg(counted(qint64(report.units.size()), "unit", "units"))
                              .arg(updatable));
    } else {
        // Leaves before the exit status is added, so these commands print no lone "exit status"
        // line.
        return {};
    }
    // Because this is added on every path that gets here, the list has at least one clause and
    // sentence[0] below exists.
    clauses << exit_words(report, exit_code);
    QString sentence = clauses.join(QStringLiteral("; "));
    // A sentence that opens with a digit, as in "2 units ...", is left as it is by toUpper().
    sentence[0] = sentence[0].toUpper();
    return sentence + QLatin1Char('.');
}

}  // namespace cli
