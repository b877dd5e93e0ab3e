#pragma once
// The window's answer to the core's question "these units are new: accept?": the units the
// account's roster does not hold (address, model, hardware version, host key fingerprint) and a
// plain question. "Cancel" is the default: Enter and Escape refuse, and a refused unit gets no
// password. It sits behind a hook, like the other questions, so that tests can answer it.
#include "wizard/trust.h"

#include "ui_new_units.h"

#include <QDialog>
#include <functional>

namespace assistant {

class New_units : public QDialog {
    Q_OBJECT

public:
    New_units(QWidget* parent, const wizard::TrustRequest& request);

    // "host" on the SSH port 22, "host:port" otherwise.
    static QString address_of(const qrxv2::UnitInfo& unit);

    Ui_New_units ui;
};

using NewUnitsConfirmation =
    std::function<bool(QWidget* parent, const wizard::TrustRequest& request)>;

// Shows the dialog (modal) and tells whether the units were accepted, or asks the installed hook.
bool confirm_new_units(QWidget* parent, const wizard::TrustRequest& request);

// Before an update run: the planned units' keys beside the account's roster, and the new ones
// put to the owner (the dialog, or the installed hook). The accepted ones are recorded; the units
// refused leave the run's plan (the reboot notice names them as not accepted). Without an account
// the plan is the wizard's as it stands. A roster that cannot be used is logged, and the plan kept:
// every session then refuses its unit before any password.
wizard::TrustStep settle_new_units_of_run(QWidget* parent);

// Replaces the dialog (an empty function restores the real one). GUI thread only.
void set_new_units_confirmation(NewUnitsConfirmation confirmation);

}  // namespace assistant
