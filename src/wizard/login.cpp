#include "wizard/login.h"

#include "wizard/discovery_runs.h"
#include "wizard/terminal_text.h"

#include "qrx_tools/qrxv2/application.h"
#include "qrx_tools/qrxv2/proto/qrx/client.h"
#include "qrx_tools/qrxv2/proto/qrx/known_hosts.h"
#include "qrx_tools/qrxv2/proto/qrx/roster.h"

#include <QCryptographicHash>

#include <thread>

namespace wizard {

namespace {
// The text is hashed exactly as given, with no trimming or case folding, so "A" and "a" yield
// different digests and a differently typed e-mail counts as another account.
QString hex_digest(const QString& text, QCryptographicHash::Algorithm algorithm) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), algorithm).toHex());
}
}  // namespace

QString ssh_user_of(const QString& email) {
    return hex_digest(email, QCryptographicHash::Sha1);
}

QString owner_digest_of(const QString& email) {
    return hex_digest(email, QCryptographicHash::Md5);
}

bool main_unit_known(const GlobalVars& state) {
    const auto fap = state.fap_info();
    return fap.has_value() && fap->ip.has_value();
}

std::exception_ptr open_login_session(const qrxv2::UnitInfo& main_unit, const QString& ssh_user,
                                      const QString& password, double timeout_seconds,
                                      const QString& owner_digest) {
    // The facade's session (login, association, token), with the main unit's key checked
    // against the owner's roster.
    qrxv2::QRXClient session(main_unit.ip.value_or(QString()), main_unit.qrx_port, timeout_seconds);
    try {
        session.set_roster_check(qrxv2::RosterCheck{owner_digest, true});
        session.login(ssh_user, password);
        session.assoc();
        session.request_token();
        session.close();
        return nullptr;
    } catch (...) {
        session.close();
        return std::current_exception();
    }
}

MainUnitChoice choose_main_unit(const GlobalVars& state, const QString& owner_digest,
                                double timeout_seconds) {
    MainUnitChoice choice;
    for (const qrxv2::AnsweringUnit& unit : state.main_units_heard()) {
        if (unit.owner == owner_digest && !choice.claimants.contains(unit.info))
            choice.claimants.append(unit.info);
    }
    if (choice.claimants.size() == 1) {
        choice.chosen = choice.claimants.first();
        return choice;
    }
    if (choice.claimants.isEmpty())
        return choice;
    // Several claim the account: only the keys of its roster's main units tell them apart. Each
    // shows its key in a key exchange; no login is tried, no password sent.
    QList<qrxv2::UnitInfo> pinned;
    QList<QByteArray> keys;
    for (const qrxv2::UnitInfo& unit : choice.claimants) {
        keys << qrxv2::Roster::key_shown_by(unit.ip.value_or(QString()), uint16_t(unit.qrx_port),
                                            timeout_seconds);
        choice.fingerprints << qrxv2::KnownHostsStore::fingerprint_of_key(keys.last());
    }
    try {
        const qrxv2::Roster roster;
        for (int i = 0; i < choice.claimants.size(); ++i) {
            const std::optional<qrxv2::RosterUnit> known =
                keys[i].isEmpty() ? std::nullopt : roster.unit_with_key(owner_digest, keys[i]);
            if (known && known->main_unit)
                pinned.append(choice.claimants[i]);
        }
    } catch (const std::exception&) {
        pinned.clear();  // no roster to ask: none is known
    }
    if (pinned.size() == 1) {
        choice.chosen = pinned.first();
        for (const qrxv2::UnitInfo& unit : choice.claimants) {
            if (!(unit == *choice.chosen))
                choice.ignored.append(unit);
        }
    }
    return choice;
}

bool unit_unreachable(qrxv2::ErrorKind session_failure) {
    return session_failure == qrxv2::ErrorKind::connection ||
           session_failure == qrxv2::ErrorKind::timeout;
}

LoginOutcome judge_login(bool main_unit_known, bool session_opened, const QString& email,
                         const QString& owner, qrxv2::ErrorKind session_failure) {
    if (!main_unit_known)
        return LoginOutcome::fap_not_found;
    if (owner_digest_of(email) != owner)
        return LoginOutcome::not_owner;
    if (session_opened)
        return LoginOutcome::success;
    return unit_unreachable(session_failure) ? LoginOutcome::main_unit_unreachable
                                             : LoginOutcome::login_failed;
}

namespace {

// Why an attempt that was judged did not succeed.
LoginFailure reason_of(LoginOutcome outcome, qrxv2::ErrorKind session_failure) {
    switch (outcome) {
        case LoginOutcome::success:
            return LoginFailure::none;
        case LoginOutcome::fap_not_found:
            return LoginFailure::no_main_unit;
        case LoginOutcome::main_unit_ambiguous:
            return LoginFailure::ambiguous;
        case LoginOutcome::main_unit_not_accepted:
            return LoginFailure::not_accepted;
        case LoginOutcome::not_owner:
            return LoginFailure::not_owner;
        case LoginOutcome::login_failed:
        case LoginOutcome::main_unit_unreachable:
            break;
    }
    switch (session_failure) {
        case qrxv2::ErrorKind::login_refused:
            return LoginFailure::refused;
        case qrxv2::ErrorKind::host_key:
            return LoginFailure::host_key;
        case qrxv2::ErrorKind::unsafe_store:
            return LoginFailure::unsafe_store;
        default:
            return LoginFailure::unreachable;
    }
}

// The change a session that did not open on a changed host key reports.
std::optional<qrxv2::compat::HostKeyChange> host_key_change_of(const std::exception_ptr& failure) {
    if (!failure)
        return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const qrxv2::compat::HostKeyError& e) {
        return e.change();
    } catch (...) {
    }
    return std::nullopt;
}

// The unit a session refused as new to the roster, as the owner is asked about it.
std::optional<NewUnit> new_main_unit_of(const std::exception_ptr& failure,
                                        const qrxv2::UnitInfo& unit) {
    try {
        std::rethrow_exception(failure);
    } catch (const qrxv2::compat::NotAcceptedError& e) {
        const QByteArray key = QByteArray::fromStdString(e.unit().key);
        return NewUnit{unit, true, key, QString::fromStdString(e.unit().fingerprint)};
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

MainUnitSearch discover_main_unit(GlobalVars& state, const std::optional<QString>& owner_digest,
                                  const DiscoverySettings& settings) {
    // Blocks the calling thread for the whole pause, so a thread that must stay responsive should
    // not call this directly.
    std::this_thread::sleep_for(PAUSE_BEFORE_DISCOVERY);
    return search_main_unit(state, settings, owner_digest);
}

namespace {

void tell(const std::function<void(const QString&)>& to, const QString& line) {
    if (to)
        to(line);
}

LoginAttempt attempt_login_once(GlobalVars& state, const QString& email, const QString& password,
                                const LoginSteps& steps) {
    LoginAttempt attempt;
    const QString owner_digest = owner_digest_of(email);
    if (!main_unit_known(state) && steps.repeat_discovery) {
        attempt.repeated_discovery = true;
        steps.repeat_discovery(owner_digest);
    }
    // Two units claiming the account: one of them may be posing as its main unit.
    const MainUnitChoice choice = choose_main_unit(state, owner_digest, steps.timeout_seconds);
    if (choice.claimants.size() > 1 && !choice.chosen) {
        attempt.outcome = LoginOutcome::main_unit_ambiguous;
        attempt.reason = LoginFailure::ambiguous;
        attempt.claimants = choice.claimants;
        attempt.claimant_fingerprints = choice.fingerprints;
        // Once the owner has unplugged what they do not know, the next attempt asks again.
        state.forget_fap_info();
        state.set_main_units_heard({});
        return attempt;
    }
    if (choice.chosen) {
        state.set_fap_info(*choice.chosen);
        state.set_owner(owner_digest);
        if (choice.claimants.size() > 1) {
            attempt.claimants = choice.claimants;
            attempt.claimant_fingerprints = choice.fingerprints;
            attempt.ignored = choice.ignored;
        }
    }
    const bool known = main_unit_known(state);
    if (known) {
        attempt.main_unit = state.fap_info();
        if (steps.console)
            steps.console(QStringLiteral("fap exist"));
    }
    // The owner is known from discovery: a unit the account does not own gets no session, so
    // it never sees the password.
    bool opened = false;
    if (known && owner_digest == state.owner()) {
        const QString ssh_user = ssh_user_of(email);
        for (int round = 0; round <= steps.retry.retries; ++round) {
            if (round > 0 && !steps.retry.wait_pause(steps.stopped))
                break;
            ++attempt.session_attempts;
            attempt.failure = open_login_session(*attempt.main_unit, ssh_user, password,
                                                 steps.timeout_seconds, owner_digest);
            if (!attempt.failure) {
                opened = true;
                break;
            }
            attempt.failure_kind = qrxv2::error_kind_of(attempt.failure);
            attempt.failure_text = qrxv2::error_message_of(attempt.failure);
            if (attempt.failure_kind == qrxv2::ErrorKind::not_accepted && !attempt.new_main_unit) {
                // A key the account has never had: asked once; accepted, it starts a mesh and
                // the session is opened again (it must show that same key).
                attempt.new_main_unit = new_main_unit_of(attempt.failure, *attempt.main_unit);
                if (attempt.new_main_unit && steps.accept_new_main_unit &&
                    steps.accept_new_main_unit(TrustRequest{TrustRequest::Kind::new_main_unit,
                                                            {*attempt.new_main_unit}})) {
                    accept_units(owner_digest, QString(), {*attempt.new_main_unit});
                    --round;
                    continue;
                }
            }
            if (!steps.retry.tries_again(round + 1, attempt.failure_kind))
                break;
        }
        if (opened) {
            attempt.failure = nullptr;
            attempt.failure_text.clear();
        }
    }
    attempt.outcome = judge_login(known, opened, email, state.owner(), attempt.failure_kind);
    if (attempt.outcome == LoginOutcome::login_failed &&
        attempt.failure_kind == qrxv2::ErrorKind::not_accepted)
        attempt.outcome = LoginOutcome::main_unit_not_accepted;
    attempt.reason = reason_of(attempt.outcome, attempt.failure_kind);
    attempt.host_key_change = host_key_change_of(attempt.failure);
    if (attempt.outcome == LoginOutcome::success)
        state.set_account(ssh_user_of(email), password);
    return attempt;
}

}  // namespace

LoginAttempt attempt_login(GlobalVars& state, const QString& email, const QString& password,
                           const LoginSteps& steps) {
    LoginAttempt attempt = attempt_login_once(state, email, password, steps);
    if (!steps.replace_changed_key || attempt.reason != LoginFailure::host_key ||
        !attempt.new_host_key_offered())
        return attempt;
    // A main unit whose pinned key changed is not a wrong password: its owner is told so and
    // chooses. The key is checked before the password is sent, so nothing has gone out yet.
    const qrxv2::compat::HostKeyChange change = *attempt.host_key_change;
    tell(steps.console, QStringLiteral("host key changed"));
    tell(steps.error_output,
         QStringLiteral("login failed : ") + terminal_safe(attempt.failure_text));
    if (!steps.replace_changed_key(KeyChangeRequest{change})) {
        attempt.ended_at_key_change = true;
        return attempt;
    }
    try {
        qrxv2::KnownHostsStore().replace_key(change);
    } catch (const std::exception& e) {
        tell(steps.error_output,
             QStringLiteral("cannot replace the host key : ") + QString::fromUtf8(e.what()));
        attempt.ended_at_key_change = true;
        return attempt;
    }
    tell(steps.console, QStringLiteral("host key replaced"));
    return attempt_login_once(state, email, password, steps);
}

LoginAttempt find_and_attempt_login(GlobalVars& state, const QString& email,
                                    const QString& password, LoginSteps steps,
                                    const DiscoverySettings& settings,
                                    const LoginDiscovery& discovery) {
    const auto run = [&](bool repeat, const QString& owner_digest) {
        if (discovery.starts)
            discovery.starts(repeat);
        const MainUnitSearch search = repeat ? discover_main_unit(state, owner_digest, settings)
                                             : search_main_unit(state, settings, owner_digest);
        if (discovery.ended)
            discovery.ended(search.report);
    };
    run(false, owner_digest_of(email));
    steps.repeat_discovery = [&](const QString& owner_digest) { run(true, owner_digest); };
    return attempt_login(state, email, password, steps);
}

QStringList login_outcome_lines(LoginOutcome outcome) {
    switch (outcome) {
        case LoginOutcome::success:
            return {QStringLiteral("login success")};
        case LoginOutcome::fap_not_found:
            return {QStringLiteral("fap not found")};
        case LoginOutcome::login_failed:
            return {QStringLiteral("normal login failed"), QStringLiteral("login failed")};
        case LoginOutcome::not_owner:
            return {QStringLiteral("owner failed")};
        case LoginOutcome::main_unit_ambiguous:
            return {QStringLiteral("main unit ambiguous")};
        case LoginOutcome::main_unit_unreachable:
            return {QStringLiteral("normal login failed"), QStringLiteral("fap not found")};
        case LoginOutcome::main_unit_not_accepted:
            return {QStringLiteral("main unit not accepted")};
    }
    return {};
}

}  // namespace wizard
