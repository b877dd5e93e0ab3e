#pragma once
// Which pinned host key is the main unit of which owner account. The known-hosts store ties a
// key to an address; a main unit's address comes from a discovery reply that anyone on the
// network can repeat, and DHCP moves units. So the key of an owner's main unit is also tied to
// the owner's digest, in a small file beside the store ("main_units": one line per owner, the
// digest, the key's type, its base64 blob and the store's entry where it was pinned last):
// - the first session to an owner's main unit binds the key it pins;
// - a main unit of that owner at another address that shows the bound key is the same unit: the
//   new address is pinned for it;
// - one that shows another key is refused as a changed key (compat::HostKeyError), whatever
//   its address, until the owner accepts the new key (KnownHostsStore::replace_key with the
//   change's main_unit_owner, which binds it), or forgets the entry where the bound key was
//   pinned (KnownHostsStore::forget, which drops the binding).
#include "qrx_tools/qrxv2/proto/qrx/known_hosts.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

#include <libssh/libssh.h>

namespace qrxv2 {

class MainUnitKeys {
public:
    explicit MainUnitKeys(const KnownHostsStore& store);
    const QString& path() const { return path_; }

    struct Binding {
        QByteArray key;  // "type base64"
        QString entry;   // the store's entry name where it was pinned last
    };
    // The key bound to the owner's main unit, if any.
    std::optional<Binding> binding_of(const QString& owner) const;
    std::optional<QByteArray> key_of(const QString& owner) const;
    // Binds `key`, pinned at host:port, to the owner's main unit, replacing any other.
    void bind(const QString& owner, const QByteArray& key, const QString& host,
              uint16_t port) const;
    // Drops every binding pinned last at this entry or to one of these keys; how many.
    int forget(const QString& entry, const QList<QByteArray>& keys) const;

    // After the key exchange of a session to the owner's main unit at host:port: the checks
    // above, pinning and binding as they say.
    void verify(ssh_session session, const QString& host, uint16_t port,
                const QString& owner) const;

    // Whether the unit at host:port shows the key bound to the owner's main unit: one key
    // exchange, no login, nothing sent but the exchange. False when it cannot be reached.
    bool shows_bound_key(const QString& owner, const QString& host, uint16_t port,
                         double timeout_seconds) const;

private:
    KnownHostsStore store_;
    QString path_;
};

}  // namespace qrxv2
