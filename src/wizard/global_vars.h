#pragma once
// The wizard state: the one process-wide record that every page and every discovery run shares.
// It lives from start to exit and is never reset.
//
// Threads: a field has one writer at a time, and a thread reads a field that another thread
// writes only after that writer has finished (a joined or awaited worker, or a queued hand-off
// to the GUI thread).
#include "qrx_tools/qrxv2/proto/qsn/discovery_record.h"
#include "qrx_tools/qrxv2/proto/qsn/discovery_report.h"
#include "qrx_tools/qrxv2/proto/qsn/unit_info.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

namespace wizard {

using qrxv2::UnitInfo;

class GlobalVars final : public qrxv2::DiscoveryRecord {
public:
    // The program reaches its one instance through global_vars(); tests install their own.
    GlobalVars();
    GlobalVars(const GlobalVars&) = delete;
    GlobalVars& operator=(const GlobalVars&) = delete;

    // The supported units: "K7" with hardware versions "1.0", "2.0" and "3.0", compared exactly.
    QString device_model() const override { return device_model_; }
    QStringList hardware_version() const override { return hardware_version_; }
    // Exact model and one of the hardware versions.
    bool is_updatable(const UnitInfo& unit) const;

    // Where discovery requests go: "255.255.255.255". Nothing in the program changes it; tests
    // may aim discovery at one address instead.
    QString sarn_bcast_ip() const { return sarn_bcast_ip_; }
    void set_sarn_bcast_ip(const QString& ip) { sarn_bcast_ip_ = ip; }

    // The main unit; empty until a discovery finds one, then only ever replaced whole.
    std::optional<UnitInfo> fap_info() const { return fap_info_; }
    void set_fap_info(const UnitInfo& info) override { fap_info_ = info; }
    // No main unit known: the next login looks for it again.
    void forget_fap_info() { fap_info_.reset(); }
    // ['10.0.0.2', 'K7', '1.0', 22], or [] while empty.
    QString fap_info_console_form() const;

    // The main unit's owner digest (lower-case MD5 hex of the owner's e-mail).
    QString owner() const { return owner_; }
    void set_owner(const QString& owner) override { owner_ = owner; }
    // Every supported main unit the latest find-master run heard, with the owner it names.
    const QList<qrxv2::AnsweringUnit>& main_units_heard() const { return main_units_heard_; }
    void set_main_units_heard(const QList<qrxv2::AnsweringUnit>& units) {
        main_units_heard_ = units;
    }

    // Every distinct raw discovery reply, in the order first received (compared byte for byte).
    QList<QByteArray> scan_result_arr() const { return scan_result_arr_; }
    void append_scan_result(const QByteArray& raw) override;

    // The satellites, in the order first found; never two equal units.
    QList<UnitInfo> re_info() const { return re_info_; }
    // Appends unless an equal unit (all four fields) is present; true when appended.
    bool append_re_info(const UnitInfo& unit);
    // [['10.0.0.3', 'K7', '2.0', 22], ['10.0.0.4', 'K5', '1.0', 22]], or [] while empty.
    QString re_info_console_form() const;

    // The number of updatable units that the last scan counted.
    int device_model_num() const { return device_model_num_; }
    void set_device_model_num(int n) { device_model_num_ = n; }

    // The proven account: SSH user name (SHA-1 hex of the e-mail) and password, set together by
    // a successful login. The password is never printed.
    QString user() const { return user_; }
    QString password() const { return password_; }
    void set_account(const QString& user, const QString& password);

    // The chosen firmware image file.
    QString gl_my_file_path() const { return gl_my_file_path_; }
    void set_gl_my_file_path(const QString& path) { gl_my_file_path_ = path; }

private:
    const QString device_model_;
    const QStringList hardware_version_;
    QString sarn_bcast_ip_;
    std::optional<UnitInfo> fap_info_;
    QString owner_;
    QList<qrxv2::AnsweringUnit> main_units_heard_;
    QList<QByteArray> scan_result_arr_;
    QSet<QByteArray> scan_result_index_;  // the same replies, for the test of "seen before"
    QList<UnitInfo> re_info_;
    int device_model_num_ = 0;
    QString user_;
    QString password_;
    QString gl_my_file_path_;
};

// The wizard state of the process: the one made at start, unless a test has installed another.
GlobalVars& global_vars();

// Makes `state` the one that global_vars() returns (nullptr: the process's own again) and
// returns the one installed before. Only while no worker reads the state.
GlobalVars* install_global_vars(GlobalVars* state);

// A fresh wizard state, installed while this object lives (a test's own run of the wizard).
class ScopedGlobalVars {
public:
    ScopedGlobalVars() : previous_(install_global_vars(&state_)) {}
    ~ScopedGlobalVars() { install_global_vars(previous_); }
    ScopedGlobalVars(const ScopedGlobalVars&) = delete;
    ScopedGlobalVars& operator=(const ScopedGlobalVars&) = delete;

    GlobalVars& state() { return state_; }

private:
    GlobalVars state_;
    GlobalVars* previous_;
};

}  // namespace wizard
