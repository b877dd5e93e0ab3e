#pragma once
// The question a changed unit puts to its owner: the unit at this address no longer presents the
// host key recorded when it was first contacted. The dialog says so, shows both fingerprints and
// offers "Cancel" (the default: nothing changes, no password is sent) or replacing the recorded
// key. It sits behind a hook, like the file dialog, so that tests can answer it.
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "ui_host_key_changed.h"

#include <QDialog>
#include <functional>

namespace assistant {

// The dialog itself, filled for one change; exec() gives QDialog::Accepted when the owner
// chooses to replace the key.
class Host_key_changed : public QDialog {
    Q_OBJECT

public:
    Host_key_changed(QWidget* parent, const qrxv2::compat::HostKeyChange& change);

    // "host" on the SSH port 22, "host:port" otherwise: the address as the owner knows it.
    static QString address_of(const qrxv2::compat::HostKeyChange& change);

    Ui_Host_key_changed ui;
};

// Gives true when the owner accepts the new key.
using HostKeyConfirmation =
    std::function<bool(QWidget* parent, const qrxv2::compat::HostKeyChange& change)>;

// Asks the owner (a modal Host_key_changed, or the installed hook) whether to accept the key
// the unit now presents. It changes nothing itself: it is the window's answer to the login's
// question (wizard::LoginSteps::replace_changed_key), and on true the login replaces the
// recorded key and logs in again.
bool confirm_new_host_key(QWidget* parent, const qrxv2::compat::HostKeyChange& change);

// Replaces the dialog (an empty function restores the real one). GUI thread only.
void set_host_key_confirmation(HostKeyConfirmation confirmation);

}  // namespace assistant
