#pragma once
// Which discovery payloads a run may use. A reply is used only when it is UTF-8 JSON text with
// "error_code" 0 and a "result" that holds "ip", "device_model", "hardware_version" and "role",
// its "ip" is a dotted IPv4 address on a network directly connected to this computer, and its
// "qrx_port", when given, names a port from 1 to 65535. Anything else is skipped with a reason:
// one odd datagram must never end a run, and a reply must never send a login to a far host.
#include "qrx_tools/qrxv2/proto/qsn/local_networks.h"
#include "qrx_tools/qrxv2/proto/qsn/unit_info.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <variant>

namespace qrxv2 {

struct UsableReply {
    QJsonObject result;
    UnitInfo info;
    QString role;
};

// The reply, or the reason to skip it.
std::variant<UsableReply, QString> judge_reply(const QByteArray& payload,
                                               const LocalNetworks& networks);

}  // namespace qrxv2
