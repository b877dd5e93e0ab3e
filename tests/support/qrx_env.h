/*
 * Redirects process-wide state, namely three environment variables and the known-hosts path, for
 * as long as a PrivateHome exists. The constructor records each old value before replacing it, and
 * the destructor puts them back. Because that state is shared by the whole process, objects whose
 * lifetimes overlap must be destroyed in reverse order of creation.
 */
#pragma once
// A private home and data folder for one test, so the SSH host-key store (and anything else
// kept per user) lives in a temporary folder. The previous values come back afterwards.
#include "support/temp_dir.h"

#include "qrx_tools/qrxv2/proto/qrx/known_hosts.h"

#include <QByteArray>
#include <QDir>
#include <optional>

namespace test {

class PrivateHome {
public:
    PrivateHome()
        : home_(QDir(dir_.path()).filePath("home")), data_(QDir(dir_.path()).filePath("data")) {
        QDir().mkpath(home_);
        QDir().mkpath(data_);
        save_and_set("HOME", home_);
        save_and_set("XDG_DATA_HOME", data_);
        save_and_set("APPDATA", data_);
        qrxv2::set_known_hosts_path(known_hosts());
    }
    ~PrivateHome() {
        if (saved_store_) {
            qrxv2::set_known_hosts_path(*saved_store_);
        } else {
            qrxv2::clear_known_hosts_path();
        }
        // A variable that was unset before is removed again, not left behind as an empty one.
        for (const auto& [name, value, had] : saved_) {
            if (had) {
                qputenv(name, value);
            } else {
                qunsetenv(name);
            }
        }
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    QString home() const { return home_; }
    QString data() const { return data_; }
    QString known_hosts() const {
        return QDir(data_).filePath("sarn-k7-update-assistant/known_hosts");
    }

private:
    // `had` is needed because qgetenv() returns an empty array both for an unset and for an empty
    // variable. `name` is only a pointer, so it must outlive the object, as the string literals
    // do.
    struct Saved {
        const char* name;
        QByteArray value;
        bool had;
    };
    void save_and_set(const char* name, const QString& value) {
        saved_.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        qputenv(name, value.toLocal8Bit());
    }

    // Declared first because home_ and data_ are built from its path.
    TempDir dir_;
    // Initialised before the constructor's body runs, so it holds the path from before the
    // override.
    std::optional<QString> saved_store_ = qrxv2::known_hosts_path_if_set();
    QString home_;
    QString data_;
    std::vector<Saved> saved_;
};

}  // namespace test
