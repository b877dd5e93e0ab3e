#pragma once
// What a discovery run reads from and writes into its owner's record (the assistant's wizard
// state). The library knows only this interface, never the assistant itself.
#include "qrx_tools/qrxv2/proto/qsn/unit_info.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace qrxv2 {

class DiscoveryRecord {
public:
    virtual ~DiscoveryRecord() = default;
    // The supported units: exact model and hardware versions.
    virtual QString device_model() const = 0;
    virtual QStringList hardware_version() const = 0;
    // Find-master mode writes these.
    virtual void set_owner(const QString& owner) = 0;
    virtual void set_fap_info(const UnitInfo& info) = 0;
    // Collect mode: appends raw unless an equal entry is already held.
    virtual void append_scan_result(const QByteArray& raw) = 0;
};

// A self-contained record for callers of the library that have no state of their own.
class MemoryDiscoveryRecord : public DiscoveryRecord {
public:
    QString device_model() const override { return QStringLiteral("K7"); }
    QStringList hardware_version() const override {
        return {QStringLiteral("1.0"), QStringLiteral("2.0"), QStringLiteral("3.0")};
    }
    void set_owner(const QString& o) override { owner = o; }
    void set_fap_info(const UnitInfo& info) override { fap_info = info; }
    void append_scan_result(const QByteArray& raw) override {
        if (!scan_result_arr.contains(raw))
            scan_result_arr.append(raw);
    }

    QString owner;
    std::optional<UnitInfo> fap_info;
    QList<QByteArray> scan_result_arr;
};

}  // namespace qrxv2
