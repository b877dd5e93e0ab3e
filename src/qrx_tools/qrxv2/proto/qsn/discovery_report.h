#pragma once
// What one discovery run did besides finding units: the queries it sent and where, the datagrams
// it skipped (one entry per sender, with the first reason and how many), and, per unit, the
// interface its reply came in on.
#include "qrx_tools/qrxv2/proto/qsn/unit_info.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace qrxv2 {

struct SkippedDatagram {
    QString sender;  // "address:port"
    QString reason;  // why the first skipped datagram of this sender was not used
    int count = 1;   // how many datagrams of this sender were skipped
};

// One distinct reply that the run used.
struct AnsweringUnit {
    QByteArray reply;  // the payload, byte for byte
    UnitInfo info;
    QString role;
    QString sender;          // "address:port"
    QString interface_name;  // the interface whose network the sender (else its "ip") is on
    QString owner = {};      // a main unit's "owner" digest; empty for other units
    bool supported = false;  // a main unit of the supported model and hardware versions
};

struct DiscoveryReport {
    int queries_sent = 0;    // query datagrams, every round and every address counted
    QStringList interfaces;  // the interfaces whose broadcast addresses were queried
    QList<SkippedDatagram> skipped;
    int skipped_datagrams = 0;  // all of them, also those past the first of a sender
    bool unit_limit_reached = false;
    QList<AnsweringUnit> units;  // in order of arrival

    // The supported main units that name `owner` as theirs, in order of arrival.
    QList<AnsweringUnit> main_units_of(const QString& owner) const {
        QList<AnsweringUnit> found;
        for (const AnsweringUnit& u : units) {
            if (u.supported && u.owner == owner)
                found.append(u);
        }
        return found;
    }

    // The interface that the unit's reply came in on; nothing for a unit this run did not see.
    std::optional<QString> interface_of(const UnitInfo& unit) const {
        for (const AnsweringUnit& u : units) {
            if (u.info == unit)
                return u.interface_name;
        }
        return std::nullopt;
    }
};

}  // namespace qrxv2
