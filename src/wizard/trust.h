#pragma once
// Whom the account trusts with its password: the units whose host keys are in its roster
// (qrxv2::Roster). The core finds the units that are new to the roster and asks its front end one
// question ("these units are new: accept?"); the window answers with a dialog, the updater with
// its terminal question or an option. No front end writes the rule: the sessions themselves
// refuse a unit whose key nobody accepted, before any password.
#include "wizard/update_plan.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/qrx/roster.h"
#include "qrx_tools/qrxv2/proto/qsn/unit_info.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace wizard {

// How long the key exchange that shows a unit's key may take.
inline constexpr double KEY_EXCHANGE_TIMEOUT_SECONDS = 5;

// A unit the account's roster does not hold, as its key exchange showed it.
struct NewUnit {
    qrxv2::UnitInfo unit;
    bool main_unit = false;
    QByteArray key;  // "type base64"
    QString fingerprint;
};

// The core's question to its front end.
struct TrustRequest {
    enum class Kind {
        new_units,      // satellites (and on an account's first run, its units) new to the roster
        new_main_unit,  // a main unit with a key the account has never had, while it has a mesh
    };
    Kind kind = Kind::new_units;
    QList<NewUnit> units;
};

// The front end's answer: true accepts every unit of the request, false refuses them all.
using TrustAnswer = std::function<bool(const TrustRequest& request)>;

// The core's question when a main unit shows another host key than the one pinned at its
// address while no mesh of the account vouches for it (a reset unit, or a device posing as it):
// the front end shows both fingerprints and answers whether the new key replaces the pinned one.
struct KeyChangeRequest {
    qrxv2::compat::HostKeyChange change;
};
// True replaces the pinned key; false keeps it (and the unit gets no password).
using KeyChangeAnswer = std::function<bool(const KeyChangeRequest& request)>;

// A unit's key exchange beside the account's roster.
struct KeyCheck {
    qrxv2::UnitInfo unit;
    QByteArray key;                          // "type base64"; empty: the exchange failed
    QString fingerprint;                     // "SHA256:..."; empty: the exchange failed
    QString why;                             // why the exchange failed; empty when it did not
    std::optional<qrxv2::RosterUnit> known;  // the roster's entry for the key, when it holds one
};
// "no key exchange with host:port: why", for a check whose exchange failed.
QString key_exchange_failure(const KeyCheck& check);

// Every unit's key exchange at once (no login, nothing sent but the exchange), looked up in the
// account's roster; the roster is only read. Throws compat::UnsafeStoreError when the roster is
// not safe to read.
std::vector<KeyCheck> check_keys(const QString& owner, const std::vector<qrxv2::UnitInfo>& units,
                                 double timeout_seconds = KEY_EXCHANGE_TIMEOUT_SECONDS);

// The units of the plan (and `main_unit`, for its mesh) as their key exchanges show them, beside
// the account's roster. Units that cannot be reached are in neither list: their sessions fail on
// their own, and no password reaches an unaccepted key whatever happens in between.
struct RosterCheckResult {
    QString mesh;  // the mesh of `main_unit` (its key's fingerprint); empty: not in the roster
    std::optional<NewUnit> new_main_unit;  // `main_unit`, when its key is not in the roster
    QList<NewUnit> new_units;              // the plan's satellites whose keys are not
    std::vector<KeyCheck> unreached;       // the units whose key exchange failed, and why
};
RosterCheckResult check_against_roster(const QString& owner, const qrxv2::UnitInfo& main_unit,
                                       const UpdatePlan& plan,
                                       double timeout_seconds = KEY_EXCHANGE_TIMEOUT_SECONDS);

// The units of a scan's plan that are new to the account's roster, the main unit first when its
// key is not there either: what a result page says before anyone is asked. Nothing is asked and
// no password sent (key exchanges only). Empty when no account is proven or no main unit known.
// Throws compat::UnsafeStoreError when the roster is not safe to read.
QList<NewUnit> new_units_of_scan(const QString& owner,
                                 const std::optional<qrxv2::UnitInfo>& main_unit,
                                 const UpdatePlan& plan,
                                 double timeout_seconds = KEY_EXCHANGE_TIMEOUT_SECONDS);

// Records accepted units in the account's roster: a new main unit starts a mesh; satellites join
// `mesh` (a new main unit's mesh when the request holds one). Returns the mesh.
QString accept_units(const QString& owner, QString mesh, const QList<NewUnit>& units);

// What asking did to the plan: the units refused (or not asked about) leave it, so that a device
// nobody accepted gets no session and cannot hold the main unit back.
struct TrustStep {
    UpdatePlan plan;  // the run's plan: only units whose keys the roster holds
    QList<NewUnit> accepted;
    QList<NewUnit> refused;
};
// What an answer does to the plan: yes records the new satellites in `check.mesh` (refused when
// the main unit's mesh is not known), no takes them out of the plan.
TrustStep apply_trust_answer(const QString& owner, const UpdatePlan& plan,
                             const RosterCheckResult& check, bool yes);
// Checks the plan's units against the roster and, when some are new, asks `answer` once (no
// answer refuses them). The units accepted are recorded; the plan keeps only the units whose
// keys the roster holds now.
TrustStep settle_new_units(const QString& owner, const qrxv2::UnitInfo& main_unit,
                           const UpdatePlan& plan, const TrustAnswer& answer,
                           double timeout_seconds = KEY_EXCHANGE_TIMEOUT_SECONDS);

// How the run ended for its owner: the run's units as they ended, then each unit refused before
// it, `not_accepted` (not updated, whatever the others did).
std::vector<PlannedUnit> with_not_accepted(std::vector<PlannedUnit> run,
                                           const QList<NewUnit>& refused);

// A unit's key and address as the roster records where it was seen.
qrxv2::RosterSighting sighting_of(const qrxv2::UnitInfo& unit);

}  // namespace wizard
