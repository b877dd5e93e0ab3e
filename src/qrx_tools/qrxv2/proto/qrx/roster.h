#pragma once
// The owner's meshes by their keys. An address comes from a discovery reply that anyone on the
// network can send, and DHCP moves units; what makes a unit the owner's is its SSH host key,
// which a session sees in the key exchange, before any password. So each account (its owner
// digest) has a roster: one or more meshes, each its main unit's key and its satellites' keys,
// with the address, port, model and hardware version last seen and when each was accepted.
//
// A session to one of the account's units checks the key it is shown (verify):
// - a main unit whose key is in any mesh of the account is that mesh's main unit (a new address
//   is pinned for it in the known-hosts store); an account without a mesh trusts its first main
//   unit and starts a mesh with it; any other key, while the account has a mesh, is new;
// - a satellite whose key is in a mesh of the account is that satellite; any other key is new.
// A new unit gets no password: the session fails with compat::NotAcceptedError until somebody
// accepts it (add_mesh, add_satellite).
//
// The file ("roster", beside the known-hosts store) is guarded like it: a link, or a file or
// folder that other users could write, is neither read nor written (compat::UnsafeStoreError).
// One unit per line; a line that cannot be read is kept as it is and ignored. Where no roster
// exists yet, the main units an earlier version pinned per account (the file "main_units") start
// the accounts' meshes the first time it is read.
#include "qrx_tools/qrxv2/proto/qrx/known_hosts.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

#include <libssh/libssh.h>

namespace qrxv2 {

// Where and as what a unit was seen last.
struct RosterSighting {
    QString address;
    uint16_t port = 22;
    QString model;
    QString hardware_version;
};

struct RosterUnit {
    QString owner;  // the account's owner digest
    QString mesh;   // the mesh: its main unit's key fingerprint
    bool main_unit = false;
    QByteArray key;  // "type base64"
    RosterSighting seen;
    QDateTime first_accepted;  // UTC

    QString fingerprint() const { return KnownHostsStore::fingerprint_of_key(key); }
};

struct RosterMesh {
    QString id;  // its main unit's key fingerprint
    RosterUnit main_unit;
    QList<RosterUnit> satellites;
};

class Roster {
public:
    static constexpr const char* FILE_NAME = "roster";

    // The roster beside `store` (the process's known-hosts store by default).
    explicit Roster(const KnownHostsStore& store = KnownHostsStore());
    const QString& path() const { return path_; }
    const KnownHostsStore& known_hosts() const { return store_; }

    // Fails with compat::UnsafeStoreError when the file is a link, or the file or its folder is
    // writable by other users or belongs to one.
    void check_safe() const;

    // The account's meshes, in the order they were accepted.
    QList<RosterMesh> meshes_of(const QString& owner) const;
    bool has_mesh(const QString& owner) const;
    // The account's unit with this key, if any.
    std::optional<RosterUnit> unit_with_key(const QString& owner, const QByteArray& key) const;

    // Records a new mesh whose main unit shows `key`; returns its id. A key already in a mesh of
    // the account keeps its mesh (its sighting is updated).
    QString add_mesh(const QString& owner, const QByteArray& key, const RosterSighting& seen) const;
    // Records a satellite of the mesh `mesh` (which must be the account's). A key already in the
    // account's roster stays where it is (its sighting is updated).
    void add_satellite(const QString& owner, const QString& mesh, const QByteArray& key,
                       const RosterSighting& seen) const;
    // The unit with `key` was seen there, as that: its sighting is replaced (fields left empty
    // keep their value). Nothing when the account has no unit with that key.
    void saw(const QString& owner, const QByteArray& key, const RosterSighting& seen) const;
    // Removes the account's unit whose key has this fingerprint ("SHA256:..."); a main unit
    // takes its mesh with it. How many units were removed.
    int forget(const QString& owner, const QString& fingerprint) const;

    enum class Role { main_unit, satellite };
    // After the key exchange of a session to the account's unit at host:port, before any
    // password: the rules above. An accepted key is pinned at host:port in the known-hosts
    // store (over another key an earlier device left there). A new unit fails with
    // compat::NotAcceptedError; an account's first main unit is checked by the known-hosts
    // store alone, then starts the account's first mesh.
    void verify(ssh_session session, const QString& host, uint16_t port, const QString& owner,
                Role role) const;

    // The key the unit at host:port shows in a key exchange (no login, nothing sent but the
    // exchange), in known_hosts form; empty when it cannot be reached within the time-out, and
    // then `why` (when given) holds the SSH library's reason.
    static QByteArray key_shown_by(const QString& host, uint16_t port, double timeout_seconds,
                                   QString* why = nullptr);

private:
    KnownHostsStore store_;
    QString path_;
};

// The unit of `meshes` (an account's, from meshes_of) with this key, if any.
std::optional<RosterUnit> unit_with_key(const QList<RosterMesh>& meshes, const QByteArray& key);

// Fails with compat::UnsafeStoreError when the file at `path` (called `what` in the message) is a
// symbolic link, or it or its folder could be changed by another user. The message names the file
// and says how to make it safe.
void check_trust_file(const QString& path, const QString& what);

}  // namespace qrxv2
