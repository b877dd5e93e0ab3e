// The commands that look after the account's roster without updating anything: `accept` (the
// units found are shown by their host keys, from a key exchange alone, and the accepted ones
// recorded) and `roster` (the account's meshes listed, and an entry forgotten).
#include "commands.h"
#include "exit_codes.h"
#include "output_file.h"
#include "report.h"
#include "terminal.h"
#include "trust_questions.h"

#include "qrx_tools/qrxv2/proto/qrx/roster.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"
#include "wizard/discovery_runs.h"
#include "wizard/global_vars.h"
#include "wizard/login.h"
#include "wizard/scan_rules.h"
#include "wizard/terminal_text.h"
#include "wizard/trust.h"
#include "wizard/update_plan.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>

namespace cli {

namespace {

constexpr int ROSTER_FORMAT_VERSION = 1;

void line(const QString& text) {
    std::fprintf(stderr, "%s\n", wizard::terminal_safe(text, 4000).toLocal8Bit().constData());
    std::fflush(stderr);
}

// The document on standard output or into --output; 74 when it cannot be written.
int deliver(const QByteArray& bytes, const Destination& to, int code) {
    if (!to.file.isEmpty()) {
        if (const QString why = write_file_in_place(to.file, bytes); !why.isEmpty()) {
            line(QStringLiteral("sarn-k7-update: cannot write %1: %2").arg(to.file, why));
            return exit_code_of(ErrorKind::write_failed);
        }
        return code;
    }
    if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) != size_t(bytes.size()) ||
        std::fflush(stdout) != 0)
        return exit_code_of(ErrorKind::write_failed);
    return code;
}

QJsonValue text_or_null(const QString& text) {
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

QJsonObject document(const QString& command, const QString& owner) {
    return QJsonObject{{"format_version", ROSTER_FORMAT_VERSION},
                       {"program", "sarn-k7-update"},
                       {"command", command},
                       {"owner", owner},
                       {"error", QJsonValue::Null}};
}

QJsonObject error_of(ErrorKind kind, const QString& message) {
    return QJsonObject{{"kind", kind_name(kind)}, {"message", message}};
}

QString endpoint_of(const qrxv2::UnitInfo& unit) {
    return QStringLiteral("%1:%2").arg(wizard::address_of(unit)).arg(unit.qrx_port);
}

QJsonObject unit_json(const qrxv2::RosterUnit& u) {
    return QJsonObject{{"role", u.main_unit ? "main_unit" : "satellite"},
                       {"fingerprint", u.fingerprint()},
                       {"address", text_or_null(u.seen.address)},
                       {"port", u.seen.port},
                       {"model", text_or_null(u.seen.model)},
                       {"hardware_version", text_or_null(u.seen.hardware_version)},
                       {"first_accepted", u.first_accepted.toString(Qt::ISODateWithMs)}};
}

// A failure of the command itself: the message, and with --json the document with its error.
int fail(const Destination& to, QJsonObject doc, ErrorKind kind, const QString& message) {
    line(QStringLiteral("sarn-k7-update: ") + message);
    const int code = exit_code_of(kind);
    if (!to.json)
        return code;
    doc.insert("error", error_of(kind, message));
    return deliver(QJsonDocument(doc).toJson(QJsonDocument::Indented), to, code);
}

}  // namespace

int run_accept_command(const Arguments& args, const Destination& to) {
    const QString owner = wizard::owner_digest_of(args.email);
    QJsonObject doc = document(QStringLiteral("accept"), owner);
    wizard::GlobalVars state;
    wizard::DiscoverySettings discovery;
    discovery.silence_seconds = args.scan_timeout_seconds;
    if (!args.interfaces.isEmpty())
        discovery.interfaces = args.interfaces;
    try {
        line(QStringLiteral("Looking for the main unit of %1...").arg(args.email));
        wizard::search_main_unit(state, discovery, owner);
        const wizard::MainUnitChoice choice =
            wizard::choose_main_unit(state, owner, wizard::KEY_EXCHANGE_TIMEOUT_SECONDS);
        if (choice.claimants.size() > 1 && !choice.chosen) {
            QStringList named;
            for (int i = 0; i < choice.claimants.size(); ++i)
                named << QStringLiteral("%1 (%2)").arg(endpoint_of(choice.claimants[i]),
                                                       choice.fingerprints.value(i));
            return fail(to, doc, ErrorKind::main_unit_ambiguous,
                        QStringLiteral("More than one main unit claims the account %1: %2. "
                                       "Unplug the devices you do not know, then try again.")
                            .arg(args.email, named.join(QStringLiteral(", "))));
        }
        if (!choice.chosen)
            return fail(to, doc, ErrorKind::no_main_unit,
                        QStringLiteral("No main unit of the account %1 answered. Make sure this "
                                       "computer is connected to the mesh's network.")
                            .arg(args.email));
        state.set_fap_info(*choice.chosen);
        line(QStringLiteral("Scanning for units..."));
        const wizard::ScanStep scan = wizard::scan_units(state, discovery);
        const qrxv2::UnitInfo main_unit = *choice.chosen;
        wizard::UpdatePlan everyone = scan.plan;
        everyone.main_unit = main_unit;
        const wizard::RosterCheckResult check =
            wizard::check_against_roster(owner, main_unit, everyone);

        wizard::TrustRequest request;
        if (check.new_main_unit)
            request.units << *check.new_main_unit;
        request.units << check.new_units;
        request.kind = check.new_main_unit && qrxv2::Roster().has_mesh(owner)
                           ? wizard::TrustRequest::Kind::new_main_unit
                           : wizard::TrustRequest::Kind::new_units;
        bool yes = false;
        if (!request.units.isEmpty()) {
            if (args.yes)
                yes = true;
            else if (!args.json && can_ask_terminal())
                yes = accept_on_terminal(request);
        }
        QList<wizard::NewUnit> accepted;
        if (yes) {
            // Satellites join the main unit's mesh; without a known or accepted main unit there
            // is none for them to join.
            if (check.new_main_unit || !check.mesh.isEmpty()) {
                wizard::accept_units(owner, check.mesh, request.units);
                accepted = request.units;
            }
        }
        // Every unit found, as it stands now.
        QJsonArray units;
        int left = 0;
        const qrxv2::Roster roster;
        int unreached = 0;
        const auto add = [&](const qrxv2::UnitInfo& unit, bool main) {
            QString status = QStringLiteral("known");
            QString fingerprint;
            QString error;
            for (const wizard::KeyCheck& c : check.unreached) {
                if (c.unit == unit) {
                    // Nothing is known of a unit whose key was not seen: it is not in the roster.
                    status = QStringLiteral("unreachable");
                    error = wizard::key_exchange_failure(c);
                }
            }
            for (const wizard::NewUnit& n : request.units) {
                if (n.unit == unit && n.main_unit == main) {
                    fingerprint = n.fingerprint;
                    const bool taken =
                        std::any_of(accepted.begin(), accepted.end(),
                                    [&](const wizard::NewUnit& a) { return a.unit == unit; });
                    status = taken ? QStringLiteral("accepted") : QStringLiteral("not_accepted");
                }
            }
            if (status == QLatin1String("not_accepted"))
                ++left;
            if (status == QLatin1String("unreachable"))
                ++unreached;
            QJsonObject entry{
                {"address", text_or_null(unit.ip.value_or(QString()))},
                {"port", unit.qrx_port},
                {"role", QString(main ? qrxv2::qsn::ROLE_MAIN_UNIT : qrxv2::qsn::ROLE_SATELLITE)},
                {"model", unit.device_model},
                {"hardware_version", unit.hardware_version},
                {"fingerprint", text_or_null(fingerprint)},
                {"status", status}};
            if (!error.isEmpty())
                entry.insert("error", error);
            units.append(entry);
            line(QStringLiteral("  %1  %2  %3 %4  %5%6")
                     .arg(endpoint_of(unit),
                          main ? QStringLiteral("main unit") : QStringLiteral("satellite"),
                          unit.device_model, unit.hardware_version, status,
                          fingerprint.isEmpty() ? QString() : QStringLiteral("  ") + fingerprint));
        };
        line(QStringLiteral("Units found:"));
        add(main_unit, true);
        for (const qrxv2::UnitInfo& s : scan.plan.satellites) add(s, false);
        doc.insert("units", units);
        const int code = left == 0 && unreached == 0 ? int(EXIT_DONE) : int(EXIT_NOT_ALL_ACCEPTED);
        if (left > 0)
            line(QStringLiteral("%1 not accepted: %2 no password. Run again on a terminal, or "
                                "with --yes, to accept %3.")
                     .arg(counted(left, "unit", "units"),
                          left == 1 ? QStringLiteral("it gets") : QStringLiteral("they get"),
                          left == 1 ? QStringLiteral("it") : QStringLiteral("them")));
        if (unreached > 0)
            line(QStringLiteral("%1 could not be reached for %2 key: %3 not in the roster. "
                                "Make sure %4 on, then run again.")
                     .arg(counted(unreached, "unit", "units"),
                          unreached == 1 ? QStringLiteral("its") : QStringLiteral("their"),
                          unreached == 1 ? QStringLiteral("it is") : QStringLiteral("they are"),
                          unreached == 1 ? QStringLiteral("it is") : QStringLiteral("they are")));
        if (!to.json)
            return code;
        return deliver(QJsonDocument(doc).toJson(QJsonDocument::Indented), to, code);
    } catch (const std::exception& e) {
        const RunError error = run_error_of(std::current_exception());
        return fail(to, doc, error.kind, QString::fromUtf8(e.what()));
    }
}

int run_roster_command(const Arguments& args, const Destination& to) {
    const QString owner = wizard::owner_digest_of(args.email);
    QJsonObject doc = document(QStringLiteral("roster"), owner);
    try {
        const qrxv2::Roster roster;
        if (!args.roster_forget.isEmpty()) {
            const int removed = roster.forget(owner, args.roster_forget);
            if (removed == 0) {
                line(QStringLiteral("no unit with the host key %1 is in the roster of %2 (%3)")
                         .arg(args.roster_forget, args.email, roster.path()));
                return EXIT_NOTHING_FORGOTTEN;
            }
            line(QStringLiteral("forgot %1 unit(s) of %2 with the host key %3 (a main unit takes "
                                "its mesh with it); they are new again on the next run")
                     .arg(removed)
                     .arg(args.email, args.roster_forget));
            return EXIT_DONE;
        }
        QJsonArray meshes;
        QString table;
        for (const qrxv2::RosterMesh& m : roster.meshes_of(owner)) {
            QJsonArray satellites;
            for (const qrxv2::RosterUnit& s : m.satellites) satellites.append(unit_json(s));
            meshes.append(QJsonObject{
                {"id", m.id}, {"main_unit", unit_json(m.main_unit)}, {"satellites", satellites}});
            const auto row = [&](const qrxv2::RosterUnit& u) {
                table += QStringLiteral("  %1  %2:%3  %4 %5  %6  accepted %7\n")
                             .arg(u.main_unit ? QStringLiteral("main unit")
                                              : QStringLiteral("satellite"),
                                  wizard::terminal_safe(u.seen.address))
                             .arg(u.seen.port)
                             .arg(wizard::terminal_safe(u.seen.model),
                                  wizard::terminal_safe(u.seen.hardware_version), u.fingerprint(),
                                  u.first_accepted.toString(Qt::ISODate));
            };
            table += QStringLiteral("mesh %1\n").arg(m.id);
            row(m.main_unit);
            for (const qrxv2::RosterUnit& s : m.satellites) row(s);
        }
        doc.insert("meshes", meshes);
        if (to.json)
            return deliver(QJsonDocument(doc).toJson(QJsonDocument::Indented), to, EXIT_DONE);
        if (table.isEmpty())
            table = QStringLiteral("no mesh is recorded for %1\n").arg(args.email);
        return deliver(table.toUtf8(), to, EXIT_DONE);
    } catch (const std::exception& e) {
        const RunError error = run_error_of(std::current_exception());
        return fail(to, doc, error.kind, QString::fromUtf8(e.what()));
    }
}

}  // namespace cli
