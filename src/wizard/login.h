#pragma once
// Proving the owner's account on the main unit: the digests, the session that proves the password,
// and the judgement of one attempt.
#include "wizard/global_vars.h"

#include <QString>
#include <QStringList>
#include <exception>

namespace wizard {

enum class LoginOutcome { success, fap_not_found, login_failed, not_owner };

// The SSH user name: the SHA-1 of the e-mail's UTF-8 bytes, 40 lower-case hexadecimal digits.
QString ssh_user_of(const QString& email);
// What a main unit reports as its "owner": the MD5 of the e-mail, 32 lower-case hex digits.
QString owner_digest_of(const QString& email);

// A main unit whose address is known.
bool main_unit_known(const GlobalVars& state);

// Opens the whole management session to the main unit (SSH login, association, token) and
// closes it again. Null when it opened; otherwise the failure, for a caller that tells causes
// apart (a refused password, a changed host key, a unit that does not answer).
std::exception_ptr open_login_session(const qrxv2::UnitInfo& main_unit, const QString& ssh_user,
                                      const QString& password, double timeout_seconds);

// One attempt, judged: no main unit known (even after a repeated discovery), the session did not
// open, the account is not the one the main unit names as owner, or success.
LoginOutcome judge_login(bool main_unit_known, bool session_opened, const QString& email,
                         const QString& owner);

// The console lines that an attempt prints once it has been judged, in order.
QStringList login_outcome_lines(LoginOutcome outcome);

}  // namespace wizard
