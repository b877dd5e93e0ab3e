/*
 * Proves an e-mail and password by opening a management session on the main unit and closing it
 * again. attempt_login drives the sequence: it reads the main unit from the GlobalVars, has
 * discovery repeated when none is known, compares owner digests, tries the session and leaves the
 * verdict to judge_login. A repeated discovery hands its result back only through that state, so
 * the callback must fill the same GlobalVars object. The account is stored there only after
 * success.
 */
#include "wizard/login.h"

#include "wizard/discovery_runs.h"

#include "qrx_tools/qrxv2/application.h"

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
                                      const QString& password, double timeout_seconds) {
    try {
        // The constructor does the opening and reports failure by throwing. An error from close()
        // lands in the same catch, so it counts as a failed session too.
        qrxv2::QRXApplication session(main_unit.ip.value_or(QString()), main_unit.qrx_port,
                                      ssh_user, password, timeout_seconds);
        session.close();
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

LoginOutcome judge_login(bool main_unit_known, bool session_opened, const QString& email,
                         const QString& owner) {
    // The order decides which cause is reported: a missing unit hides an owner mismatch, and a
    // mismatch hides the session that was never opened because of it.
    if (!main_unit_known)
        return LoginOutcome::fap_not_found;
    if (owner_digest_of(email) != owner)
        return LoginOutcome::not_owner;
    return session_opened ? LoginOutcome::success : LoginOutcome::login_failed;
}

MainUnitSearch discover_main_unit(GlobalVars& state, const std::optional<QString>& owner_digest,
                                  const DiscoverySettings& settings) {
    // Blocks the calling thread for the whole pause, so a thread that must stay responsive should
    // not call this directly.
    std::this_thread::sleep_for(PAUSE_BEFORE_DISCOVERY);
    return search_main_unit(state, settings, owner_digest);
}

LoginAttempt attempt_login(GlobalVars& state, const QString& email, const QString& password,
                           const LoginSteps& steps) {
    LoginAttempt attempt;
    const QString owner_digest = owner_digest_of(email);
    if (!main_unit_known(state) && steps.repeat_discovery) {
        attempt.repeated_discovery = true;
        steps.repeat_discovery(owner_digest);
    }
    // Asked again because the repeated discovery may have filled the state in the meantime.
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
        // The first round is the regular attempt, so retries = 2 allows up to three sessions with
        // two pauses between them; retries = 0 gives exactly one.
        for (int round = 0; round <= steps.retries; ++round) {
            if (round > 0)
                std::this_thread::sleep_for(steps.retry_pause);
            ++attempt.session_attempts;
            attempt.failure =
                open_login_session(*attempt.main_unit, ssh_user, password, steps.timeout_seconds);
            if (!attempt.failure) {
                opened = true;
                break;
            }
            attempt.failure_kind = qrxv2::error_kind_of(attempt.failure);
            attempt.failure_text = qrxv2::error_message_of(attempt.failure);
            // A lasting failure would only repeat itself, so the remaining rounds are given up.
            if (qrxv2::is_lasting(attempt.failure_kind))
                break;
        }
        if (opened) {
            attempt.failure = nullptr;
            attempt.failure_text.clear();
        }
    }
    attempt.outcome = judge_login(known, opened, email, state.owner());
    if (attempt.outcome == LoginOutcome::success)
        state.set_account(ssh_user_of(email), password);
    return attempt;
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
    }
    // Reached only by a value outside the enumerators; leaving out a default label lets compilers
    // warn about an outcome without a case.
    return {};
}

}  // namespace wizard
