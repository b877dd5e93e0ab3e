#pragma once
// Proving the owner's account on the main unit: the digests, the session that proves the password,
// and the judgement of one attempt.
#include "wizard/discovery_runs.h"
#include "wizard/global_vars.h"
#include "wizard/retry_rule.h"
#include "wizard/trust.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/error/error_kind.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace wizard {

// main_unit_ambiguous: two or more main units of the supported model claim the account, and not
// exactly one of them shows the key pinned for the account's main unit; one of them may be
// posing as the main unit, so none gets a session or the password.
// `main_unit_unreachable`: the main unit answered the discovery, but its session could not be
// opened for a reason that is not the account's (connection refused or broken, a wait past its
// bound): the owner is told the unit cannot be reached, never that the password is wrong.
// `main_unit_not_accepted`: the main unit shows a key the account has never had while it has a
// mesh (another mesh of the owner, or a device posing as the main unit), and nobody accepted it:
// it got no password.
enum class LoginOutcome {
    success,
    fap_not_found,
    login_failed,
    not_owner,
    main_unit_ambiguous,
    main_unit_unreachable,
    main_unit_not_accepted
};

// The bound of every wait of the session that proves the account.
inline constexpr double LOGIN_TIMEOUT_SECONDS = 2;
// The start-up discovery waits this long before its query (the window shows first).
inline constexpr std::chrono::seconds PAUSE_BEFORE_DISCOVERY{1};

// The SSH user name: the SHA-1 of the e-mail's UTF-8 bytes, 40 lower-case hexadecimal digits.
QString ssh_user_of(const QString& email);
// What a main unit reports as its "owner": the MD5 of the e-mail, 32 lower-case hex digits.
QString owner_digest_of(const QString& email);

// A main unit whose address is known.
bool main_unit_known(const GlobalVars& state);

// Opens the whole management session to the main unit (SSH login, association, token) and
// closes it again. Null when it opened; otherwise the failure, for a caller that tells causes
// apart (a refused password, a changed host key, a unit that does not answer).
// With `owner_digest`, the unit's host key must be in a mesh of that account's roster
// (qrxv2::Roster): an account's first main unit starts its mesh, another key is not accepted.
std::exception_ptr open_login_session(const qrxv2::UnitInfo& main_unit, const QString& ssh_user,
                                      const QString& password, double timeout_seconds,
                                      const QString& owner_digest = QString());

// The main units of the latest discovery that claim `owner_digest`, and which one the login
// may use: the only claimant; of several, the only one that shows a main unit's key of the
// account's roster (the others are ignored); else none.
struct MainUnitChoice {
    QList<qrxv2::UnitInfo> claimants;  // in order of arrival
    // Of several claimants, the key fingerprint each showed ("" when it could not be reached).
    QStringList fingerprints;
    std::optional<qrxv2::UnitInfo> chosen;
    QList<qrxv2::UnitInfo> ignored;
};
MainUnitChoice choose_main_unit(const GlobalVars& state, const QString& owner_digest,
                                double timeout_seconds);

// One attempt, judged: no main unit known (even after a repeated discovery), the account is not
// the one the main unit names as owner (known from discovery, before any session: the password
// never goes to a unit the account does not own), the session did not open, or success. A session
// that did not open is the account's fault (login_failed) unless `session_failure` says the unit
// could not be reached (main_unit_unreachable).
LoginOutcome judge_login(bool main_unit_known, bool session_opened, const QString& email,
                         const QString& owner,
                         qrxv2::ErrorKind session_failure = qrxv2::ErrorKind::login_refused);

// A session failure that says nothing about the account: the unit could not be reached in time.
bool unit_unreachable(qrxv2::ErrorKind session_failure);

// The start-up discovery of the main unit: the pause, then a find-master run (preferring a main
// unit owned by `owner_digest`, when given). Without a supported main unit in its result,
// `fap_info` keeps whatever it holds. A failure to send the query passes on.
MainUnitSearch discover_main_unit(GlobalVars& state,
                                  const std::optional<QString>& owner_digest = std::nullopt,
                                  const DiscoverySettings& settings = {});

// Why an attempt did not succeed, as both front ends tell it: no main unit answered, more than
// one claims the account, the account does not own it, it refused the e-mail address or password,
// it showed another host key than the one recorded, or it could not be reached (or the session
// failed for any other reason).
enum class LoginFailure {
    none,
    no_main_unit,
    ambiguous,
    not_owner,
    refused,
    host_key,
    unreachable,
    not_accepted,
    unsafe_store  // the host-key store or the roster could be changed by another user
};

// One login attempt from start to outcome, shared by the login window and the updater.
struct LoginAttempt {
    LoginOutcome outcome = LoginOutcome::fap_not_found;
    LoginFailure reason = LoginFailure::no_main_unit;
    // When the session met another host key than the recorded one: what the unit shows instead
    // (with where the key bound to the account's main unit was pinned, when that binding refused).
    std::optional<qrxv2::compat::HostKeyChange> host_key_change;
    // A new key was shown, which the owner may accept in place of the recorded one.
    bool new_host_key_offered() const {
        return host_key_change && !host_key_change->new_key.empty();
    }
    std::optional<qrxv2::UnitInfo> main_unit;
    // Whether the main unit's discovery was run again because none was known.
    bool repeated_discovery = false;
    // Why the session did not open (login_failed and main_unit_unreachable): the error, its
    // kind, its text.
    std::exception_ptr failure;
    qrxv2::ErrorKind failure_kind = qrxv2::ErrorKind::internal;
    QString failure_text;
    int session_attempts = 0;
    // A main unit new to the account's roster, as it was asked about (main_unit_not_accepted,
    // or accepted and then logged in to).
    std::optional<NewUnit> new_main_unit;
    // The supported main units that claimed the account, when more than one did (with the key
    // fingerprint each showed); and those passed over for the one the roster knows.
    QList<qrxv2::UnitInfo> claimants;
    QStringList claimant_fingerprints;
    QList<qrxv2::UnitInfo> ignored;
    // The main unit's pinned key changed and the attempt ended there: its owner kept the pinned
    // key, or it could not be replaced. No password went out; nothing more is to be shown.
    bool ended_at_key_change = false;
};

struct LoginSteps {
    // Runs the main unit's discovery again, as at start-up, looking for a main unit owned by
    // `owner_digest`; called at most once, when no main unit is known.
    std::function<void(const QString& owner_digest)> repeat_discovery;
    // Told each line an attempt prints before its outcome ("fap exist").
    std::function<void(const QString& line)> console = nullptr;
    // Further sessions after one that failed for a passing reason (none in the window).
    RetryRule retry;
    // True once the login is to end (an interrupt): it cuts the pause before another session.
    std::function<bool()> stopped = nullptr;
    double timeout_seconds = LOGIN_TIMEOUT_SECONDS;
    // Asked when the main unit shows a key the account has never had while it has a mesh; yes
    // starts a mesh with it and the session is opened again. Empty: refused.
    TrustAnswer accept_new_main_unit = nullptr;
    // Asked when the main unit shows another key than the one pinned at its address (LoginFailure
    // ::host_key with a new key): yes replaces the pinned key and the login runs once more.
    // Empty: the attempt ends as the session refused it.
    KeyChangeAnswer replace_changed_key = nullptr;
    // Told each line for the error output (the refused session, a key that cannot be replaced).
    std::function<void(const QString& line)> error_output = nullptr;
};

// Finds the main unit (repeating the discovery once when none is known), checks the owner,
// opens and closes the session, and judges. On success the account goes into the state. A
// changed key is put to steps.replace_changed_key ("host key changed"); accepted, the key is
// replaced ("host key replaced") and the login runs once more.
LoginAttempt attempt_login(GlobalVars& state, const QString& email, const QString& password,
                           const LoginSteps& steps);

// The whole login from nothing known: the find-master run that prefers the e-mail's main unit
// (aimed by `settings`), then attempt_login, whose one repeat is discover_main_unit with the same
// settings (steps.repeat_discovery is not used). `discovery` is told before each run (whether it
// is the repeat) and after it with what it did; it may throw to end the login (an interrupt).
struct LoginDiscovery {
    std::function<void(bool repeat)> starts;
    std::function<void(const DiscoveryReport& report)> ended;
};
LoginAttempt find_and_attempt_login(GlobalVars& state, const QString& email,
                                    const QString& password, LoginSteps steps,
                                    const DiscoverySettings& settings,
                                    const LoginDiscovery& discovery);

// The console lines that an attempt prints once it has been judged, in order.
QStringList login_outcome_lines(LoginOutcome outcome);

}  // namespace wizard
