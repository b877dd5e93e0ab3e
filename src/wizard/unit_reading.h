#pragma once
// Discovery replies read into units, by the one rule of UnitInfo::from_result.
#include "qrx_tools/qrxv2/proto/qsn/unit_info.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace wizard {

struct DiscoveredUnit {
    qrxv2::UnitInfo info;
    QString role;  // qsn::ROLE_MAIN_UNIT, qsn::ROLE_SATELLITE, or whatever the unit said
};

// One stored scan reply, as far as the scan can use it. A text that is not a JSON object, lacks a
// key the rule needs or names no usable port gives nothing: one odd reply must not hide the
// others.
std::optional<DiscoveredUnit> read_reply(const QByteArray& raw);

// The main unit that a find-master reply describes. Nothing when the reply is not usable or names
// another role; a reply that is not a JSON object, or names no usable port, throws
// compat::JsonError (the start-up discovery reports it as a failed discovery).
std::optional<qrxv2::UnitInfo> main_unit_of(const std::optional<QString>& reply);

}  // namespace wizard
