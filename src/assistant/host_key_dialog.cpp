/*
 * Gets a yes or no about a changed host key, from the installed hook or else from a modal dialog
 * built for that one change. The dialog only displays the change and returns the choice.
 */
#include "host_key_dialog.h"

#include "styles.h"

#include <QPushButton>

namespace assistant {

namespace {

HostKeyConfirmation& installed_confirmation() {
    static HostKeyConfirmation confirmation;
    return confirmation;
}

// The form's stand-in for the unit's address in its message.
constexpr char ADDRESS_PLACEHOLDER[] = "UNIT_ADDRESS";

QString fingerprint_text(const std::string& fingerprint) {
    return fingerprint.empty() ? QStringLiteral("(none readable)")
                               : QString::fromStdString(fingerprint);
}

}  // namespace

Host_key_changed::Host_key_changed(QWidget* parent, const qrxv2::compat::HostKeyChange& change)
    : QDialog(parent) {
    ui.setupUi(this);
    apply_styles(this);
    // The replacement works on the form's own text, so the form must spell the placeholder exactly
    // like the constant, or the message names no address.
    ui.message_label->setText(
        ui.message_label->text().replace(QLatin1String(ADDRESS_PLACEHOLDER), address_of(change)));
    ui.recorded_fingerprint->setText(fingerprint_text(change.recorded_fingerprint));
    ui.new_fingerprint->setText(fingerprint_text(change.new_fingerprint));
    // Enter and Escape both cancel on open: only a deliberate press replaces the key.
    ui.cancelButton->setDefault(true);
    ui.cancelButton->setFocus(Qt::OtherFocusReason);
    // Push buttons in a dialog are auto-default, so with focus this one would take Enter. NoFocus
    // also keeps Tab from reaching it.
    ui.acceptButton->setAutoDefault(false);
    ui.acceptButton->setFocusPolicy(Qt::NoFocus);
}

QString Host_key_changed::address_of(const qrxv2::compat::HostKeyChange& change) {
    const QString host = QString::fromStdString(change.host);
    // Port 22 gives "unit0", port 2222 gives "unit0:2222".
    return change.port == 22 ? host : QStringLiteral("%1:%2").arg(host).arg(change.port);
}

bool confirm_new_host_key(QWidget* parent, const qrxv2::compat::HostKeyChange& change) {
    if (installed_confirmation())
        return installed_confirmation()(parent, change);
    Host_key_changed dialog(parent, change);
    // Closing the window or pressing Escape rejects the dialog, so both count as no.
    return dialog.exec() == QDialog::Accepted;
}

void set_host_key_confirmation(HostKeyConfirmation confirmation) {
    installed_confirmation() = std::move(confirmation);
}

}  // namespace assistant
