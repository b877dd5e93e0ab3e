#include "wizard/global_vars.h"

#include "wizard/terminal_text.h"

#include <atomic>

namespace wizard {

GlobalVars::GlobalVars()
    : device_model_(QStringLiteral("K7")),
      hardware_version_{QStringLiteral("1.0"), QStringLiteral("2.0"), QStringLiteral("3.0")},
      sarn_bcast_ip_(QStringLiteral("255.255.255.255")) {}

bool GlobalVars::is_updatable(const UnitInfo& unit) const {
    // A model or version that a unit gave as another JSON value never matches a text, whatever
    // its JSON text reads.
    return unit.device_model_is_text && unit.hardware_version_is_text &&
           unit.device_model == device_model_ && hardware_version_.contains(unit.hardware_version);
}

QString GlobalVars::fap_info_console_form() const {
    // The model and the version are the unit's own text: never raw on a console.
    return fap_info_ ? terminal_safe(fap_info_->console_form()) : QStringLiteral("[]");
}

void GlobalVars::append_scan_result(const QByteArray& raw) {
    if (scan_result_index_.contains(raw))
        return;
    // Set and list must grow together: the set answers "seen before" by hash, the list keeps the
    // order of arrival.
    scan_result_index_.insert(raw);
    scan_result_arr_.append(raw);
}

bool GlobalVars::append_re_info(const UnitInfo& unit) {
    if (re_info_.contains(unit))
        return false;
    re_info_.append(unit);
    return true;
}

QString GlobalVars::re_info_console_form() const {
    QStringList units;
    for (const UnitInfo& unit : re_info_) units.append(terminal_safe(unit.console_form()));
    return QLatin1Char('[') + units.join(QStringLiteral(", ")) + QLatin1Char(']');
}

void GlobalVars::set_account(const QString& user, const QString& password) {
    user_ = user;
    password_ = password;
}

namespace {
std::atomic<GlobalVars*> installed_state{nullptr};
}  // namespace

GlobalVars& global_vars() {
    // The acquire pairs with the release in install_global_vars(), so a thread that sees the
    // pointer also sees the finished object behind it.
    if (GlobalVars* state = installed_state.load(std::memory_order_acquire))
        return *state;
    // Built on the first call that finds nothing installed, and only once even when threads race
    // for it.
    static GlobalVars process_state;
    return process_state;
}

GlobalVars* install_global_vars(GlobalVars* state) {
    // Swap and read are one step; the returned pointer lets nested ScopedGlobalVars restore each
    // other in reverse order.
    return installed_state.exchange(state, std::memory_order_acq_rel);
}

}  // namespace wizard
