#include "wizard/trust.h"

#include <future>
#include <vector>

namespace wizard {

qrxv2::RosterSighting sighting_of(const qrxv2::UnitInfo& unit) {
    return qrxv2::RosterSighting{unit.ip.value_or(QString()), uint16_t(unit.qrx_port),
                                 unit.device_model, unit.hardware_version};
}

QString key_exchange_failure(const KeyCheck& check) {
    return QStringLiteral("no key exchange with %1:%2: %3")
        .arg(address_of(check.unit))
        .arg(check.unit.qrx_port)
        .arg(check.why);
}

std::vector<KeyCheck> check_keys(const QString& owner, const std::vector<qrxv2::UnitInfo>& units,
                                 double timeout_seconds) {
    // Read once, before any exchange (a roster that is not safe to read stops it all).
    const QList<qrxv2::RosterMesh> meshes = qrxv2::Roster().meshes_of(owner);
    // Every unit's key exchange at once: a mesh of many satellites is checked in one exchange's
    // time.
    std::vector<std::future<KeyCheck>> pending;
    for (const qrxv2::UnitInfo& u : units)
        pending.push_back(std::async(std::launch::async, [u, timeout_seconds] {
            KeyCheck c{u, {}, {}, {}, std::nullopt};
            c.key = qrxv2::Roster::key_shown_by(u.ip.value_or(QString()), uint16_t(u.qrx_port),
                                                timeout_seconds, &c.why);
            return c;
        }));
    std::vector<KeyCheck> checks;
    for (auto& p : pending) {
        KeyCheck c = p.get();
        if (!c.key.isEmpty()) {
            c.why.clear();
            c.fingerprint = qrxv2::KnownHostsStore::fingerprint_of_key(c.key);
            c.known = qrxv2::unit_with_key(meshes, c.key);
        }
        checks.push_back(std::move(c));
    }
    return checks;
}

RosterCheckResult check_against_roster(const QString& owner, const qrxv2::UnitInfo& main_unit,
                                       const UpdatePlan& plan, double timeout_seconds) {
    std::vector<qrxv2::UnitInfo> asked{main_unit};
    for (const qrxv2::UnitInfo& s : plan.satellites) asked.push_back(s);
    const std::vector<KeyCheck> checks = check_keys(owner, asked, timeout_seconds);
    const qrxv2::Roster roster;
    RosterCheckResult result;
    for (size_t i = 0; i < checks.size(); ++i) {
        const KeyCheck& u = checks[i];
        const bool is_main = i == 0;
        if (u.key.isEmpty()) {
            result.unreached.push_back(u);  // its session fails on its own
            continue;
        }
        if (u.known) {
            if (is_main)
                result.mesh = u.known->mesh;
            roster.saw(owner, u.key, sighting_of(u.unit));
            continue;
        }
        const NewUnit fresh{u.unit, is_main, u.key, u.fingerprint};
        if (is_main)
            result.new_main_unit = fresh;
        else
            result.new_units.append(fresh);
    }
    return result;
}

QList<NewUnit> new_units_of_scan(const QString& owner,
                                 const std::optional<qrxv2::UnitInfo>& main_unit,
                                 const UpdatePlan& plan, double timeout_seconds) {
    if (owner.isEmpty() || !main_unit)
        return {};
    const RosterCheckResult check = check_against_roster(owner, *main_unit, plan, timeout_seconds);
    QList<NewUnit> fresh;
    if (check.new_main_unit)
        fresh.append(*check.new_main_unit);
    fresh.append(check.new_units);
    return fresh;
}

QString accept_units(const QString& owner, QString mesh, const QList<NewUnit>& units) {
    const qrxv2::Roster roster;
    for (const NewUnit& u : units)
        if (u.main_unit)
            mesh = roster.add_mesh(owner, u.key, sighting_of(u.unit));
    for (const NewUnit& u : units)
        if (!u.main_unit)
            roster.add_satellite(owner, mesh, u.key, sighting_of(u.unit));
    return mesh;
}

TrustStep apply_trust_answer(const QString& owner, const UpdatePlan& plan,
                             const RosterCheckResult& check, bool yes) {
    TrustStep step;
    step.plan = plan;
    // The login has settled the main unit: its mesh is known, or it was not reached now (and
    // then no satellite can join it, and its own session fails).
    const QList<NewUnit>& satellites = check.new_units;
    if (satellites.isEmpty())
        return step;
    if (yes && !check.mesh.isEmpty()) {
        accept_units(owner, check.mesh, satellites);
        step.accepted = satellites;
        return step;
    }
    step.refused = satellites;
    std::vector<qrxv2::UnitInfo> kept;
    for (const qrxv2::UnitInfo& s : plan.satellites) {
        bool refused = false;
        for (const NewUnit& r : satellites) refused = refused || r.unit == s;
        if (!refused)
            kept.push_back(s);
    }
    step.plan.satellites = kept;
    return step;
}

std::vector<PlannedUnit> with_not_accepted(std::vector<PlannedUnit> run,
                                           const QList<NewUnit>& refused) {
    for (const NewUnit& unit : refused) run.push_back({unit.unit, UploadOutcome::not_accepted});
    return run;
}

TrustStep settle_new_units(const QString& owner, const qrxv2::UnitInfo& main_unit,
                           const UpdatePlan& plan, const TrustAnswer& answer,
                           double timeout_seconds) {
    const RosterCheckResult check = check_against_roster(owner, main_unit, plan, timeout_seconds);
    const bool yes = !check.new_units.isEmpty() && !check.mesh.isEmpty() && answer &&
                     answer(TrustRequest{TrustRequest::Kind::new_units, check.new_units});
    return apply_trust_answer(owner, plan, check, yes);
}

}  // namespace wizard
