#include "wizard/login.h"

#include "qrx_tools/qrxv2/application.h"

#include <QCryptographicHash>

namespace wizard {

namespace {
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
    if (!main_unit_known)
        return LoginOutcome::fap_not_found;
    if (!session_opened)
        return LoginOutcome::login_failed;
    return owner_digest_of(email) == owner ? LoginOutcome::success : LoginOutcome::not_owner;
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
    return {};
}

}  // namespace wizard
