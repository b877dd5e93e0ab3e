#pragma once
// What the login window tells the owner when two or more devices answer as the account's main
// unit and the recorded key tells none of them apart: every address, that one of them may be
// posing as the main unit (so no password went to any), and what to do. It sits behind a hook,
// like the host-key question, so that tests can see it.
#include "qrx_tools/qrxv2/proto/qsn/unit_info.h"
#include "ui_main_unit_ambiguous.h"

#include <QDialog>
#include <QList>
#include <QStringList>
#include <functional>

namespace assistant {

class Main_unit_ambiguous : public QDialog {
    Q_OBJECT

public:
    // With each claimant's host key fingerprint, when known, beside its address.
    Main_unit_ambiguous(QWidget* parent, const QList<qrxv2::UnitInfo>& claimants,
                        const QStringList& fingerprints = {});

    // "host" on the SSH port 22, "host:port" otherwise.
    static QString address_of(const qrxv2::UnitInfo& unit);

    Ui_Main_unit_ambiguous ui;
};

using MainUnitAmbiguousDisplay =
    std::function<void(QWidget* parent, const QList<qrxv2::UnitInfo>& claimants)>;

// Shows the dialog (modal), or calls the installed hook.
void show_main_unit_ambiguous(QWidget* parent, const QList<qrxv2::UnitInfo>& claimants,
                              const QStringList& fingerprints = {});

// Replaces the dialog (an empty function restores the real one). GUI thread only.
void set_main_unit_ambiguous_display(MainUnitAmbiguousDisplay display);

}  // namespace assistant
