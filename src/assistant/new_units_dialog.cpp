/*
 * Asks the user whether units new to the account may be accepted, and applies that question to an
 * update run. The question goes to the installed hook if there is one, otherwise to a modal dialog
 * worded for the kind of request. For a run, the plan is made from the wizard's global state
 * first, then the core settles the new units and calls back here for the answer. Accepted and
 * refused units are printed to the console before the result is returned.
 */
#include "new_units_dialog.h"

#include "console.h"
#include "styles.h"

#include "wizard/global_vars.h"
#include "wizard/terminal_text.h"
#include "wizard/update_plan.h"

#include <QTreeWidgetItem>

namespace assistant {

namespace {

// Starts out empty on first use, and an empty function tests false, which is what selects the real
// dialog.
NewUnitsConfirmation& installed_confirmation() {
    static NewUnitsConfirmation confirmation;
    return confirmation;
}

}  // namespace

New_units::New_units(QWidget* parent, const wizard::TrustRequest& request) : QDialog(parent) {
    ui.setupUi(this);
    apply_styles(this);
    setWindowTitle(tr("New Sarn units"));
    const bool main_unit = request.kind == wizard::TrustRequest::Kind::new_main_unit;
    ui.label->setText(main_unit ? tr("A main unit this account has never had")
                                : tr("New Sarn units"));
    // Three wordings: one for a new main unit whatever the count, one for a single unit, and one
    // that carries the number, so three units read "These 3 units".
    ui.message_label->setText(
        main_unit ? tr("It may be the main unit of another Sarn network of yours, or a device\n"
                       "posing as your main unit while the real one is off. Compare its key\n"
                       "with the one on its label, if it has one.")
        : request.units.size() == 1
            ? tr("This unit is not yet known to belong to your Sarn network. Accept it only\n"
                 "if it is yours: then it is updated with the others.")
            : tr("These %1 units are not yet known to belong to your Sarn network. Accept\n"
                 "them only if they are yours: then they are updated with the others.")
                  .arg(request.units.size()));
    for (const wizard::NewUnit& unit : request.units) {
        // Texts a unit sent are shown as text, never acted on.
        auto* item = new QTreeWidgetItem(
            ui.unitList, {address_of(unit.unit), wizard::terminal_safe(unit.unit.device_model, 40),
                          wizard::terminal_safe(unit.unit.hardware_version, 40), unit.fingerprint});
        item->setToolTip(3, unit.fingerprint);
    }
    // Column 3, the fingerprint, is not sized to its contents; its tooltip holds the full text.
    for (int column = 0; column < 3; ++column) ui.unitList->resizeColumnToContents(column);
    ui.acceptButton->setText(main_unit ? tr("Accept and Log In") : tr("Accept and Continue"));
    // Enter and Escape both cancel on open: only a deliberate choice accepts.
    ui.cancelButton->setDefault(true);
    ui.cancelButton->setFocus(Qt::OtherFocusReason);
    // An auto-default button would take over Enter as soon as it had the focus. With this off,
    // Enter still presses Cancel there, and accepting takes Space or a click.
    ui.acceptButton->setAutoDefault(false);
    // From Cancel, one Tab reaches the accept button, then the list.
    setTabOrder(ui.cancelButton, ui.acceptButton);
    setTabOrder(ui.acceptButton, ui.unitList);
}

QString New_units::address_of(const qrxv2::UnitInfo& unit) {
    const QString host = unit.ip.value_or(QString());
    return unit.qrx_port == 22 ? host : QStringLiteral("%1:%2").arg(host).arg(unit.qrx_port);
}

bool confirm_new_units(QWidget* parent, const wizard::TrustRequest& request) {
    if (installed_confirmation())
        return installed_confirmation()(parent, request);
    New_units dialog(parent, request);
    // Escape ends the dialog as rejected, so it counts as a refusal.
    return dialog.exec() == QDialog::Accepted;
}

wizard::TrustStep settle_new_units_of_run(QWidget* parent) {
    const wizard::GlobalVars& state = wizard::global_vars();
    const wizard::UpdatePlan plan = wizard::plan_update(state);
    const std::optional<qrxv2::UnitInfo> main_unit = state.fap_info();
    if (!main_unit || state.owner().isEmpty())
        return {plan, {}, {}};  // no account proven: no roster to ask
    try {
        // The callback can open a modal dialog while the core waits for its result, so this has to
        // run on the GUI thread.
        const wizard::TrustStep trust = wizard::settle_new_units(
            state.owner(), *main_unit, plan, [parent](const wizard::TrustRequest& request) {
                return confirm_new_units(parent, request);
            });
        for (const wizard::NewUnit& unit : trust.accepted)
            console_line(QStringLiteral("unit accepted : ") + wizard::address_of(unit.unit));
        for (const wizard::NewUnit& unit : trust.refused)
            console_line(QStringLiteral("unit not accepted : ") + wizard::address_of(unit.unit));
        return trust;
    } catch (const std::exception& e) {
        error_line(QStringLiteral("roster : ") +
                   wizard::terminal_safe(QString::fromUtf8(e.what())));
        // Gives the same result as without a proven account: the plan as first made, with nothing
        // listed as accepted or refused.
        return {plan, {}, {}};
    }
}

void set_new_units_confirmation(NewUnitsConfirmation confirmation) {
    installed_confirmation() = std::move(confirmation);
}

}  // namespace assistant
