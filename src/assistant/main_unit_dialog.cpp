/*
 * Tells the user which devices claim to be the main unit, through a replaceable hook or else a
 * modal dialog. The show function tests the hook first and builds the dialog only when none is
 * set; it returns no answer to its caller.
 */
#include "main_unit_dialog.h"

#include "styles.h"

#include <QStringList>

namespace assistant {

namespace {

MainUnitAmbiguousDisplay& installed_display() {
    static MainUnitAmbiguousDisplay display;
    return display;
}

}  // namespace

Main_unit_ambiguous::Main_unit_ambiguous(QWidget* parent, const QList<qrxv2::UnitInfo>& claimants,
                                         const QStringList& fingerprints)
    : QDialog(parent) {
    ui.setupUi(this);
    apply_styles(this);
    QStringList addresses;
    for (int i = 0; i < claimants.size(); ++i) {
        // value(i) yields an empty string past the end of the list, so a short or omitted
        // fingerprint list is fine: those claimants show their address alone.
        const QString fingerprint = fingerprints.value(i);
        addresses << (fingerprint.isEmpty()
                          ? address_of(claimants[i])
                          : address_of(claimants[i]) + QStringLiteral("  ") + fingerprint);
    }
    ui.addresses->setText(addresses.join(QLatin1Char('\n')));
    ui.okButton->setFocus(Qt::OtherFocusReason);
}

QString Main_unit_ambiguous::address_of(const qrxv2::UnitInfo& unit) {
    const QString host = unit.ip.value_or(QString());
    return unit.qrx_port == 22 ? host : QStringLiteral("%1:%2").arg(host).arg(unit.qrx_port);
}

void show_main_unit_ambiguous(QWidget* parent, const QList<qrxv2::UnitInfo>& claimants,
                              const QStringList& fingerprints) {
    if (installed_display()) {
        installed_display()(parent, claimants);
        return;
    }
    Main_unit_ambiguous dialog(parent, claimants, fingerprints);
    dialog.exec();
}

void set_main_unit_ambiguous_display(MainUnitAmbiguousDisplay display) {
    installed_display() = std::move(display);
}

}  // namespace assistant
