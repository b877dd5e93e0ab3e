#pragma once
// The description of a simulated mesh, read from a JSON file:
//
//   { "units": [ { "name": "main", "role": "master", "device_model": "K7",
//                  "hardware_version": "1.0", "ip": "127.0.0.1", "qrx_port": 10022,
//                  "owner_email": "owner@example.com", "password": "...",
//                  "extra": { ... }, "faults": { ... } } ] }
//
// "role", "device_model" and "hardware_version" are required, and so is "owner_email" for a main
// unit; "name" defaults to "unit<index>", "ip" to "127.0.0.1", "qrx_port" to 22. "extra" adds keys
// to the unit's discovery "result", but never "ip", "role", "qrx_port" or "owner". Keys this
// parser does not know are kept in `raw` for the unit's services.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <stdexcept>
#include <vector>

namespace unitsim {

class MeshConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UnitSpec {
    QString name;
    QString role;  // "master" for the main unit, "slave" for a satellite
    QString device_model;
    QString hardware_version;
    QString ip;         // announced in the discovery reply
    int qrx_port = 22;  // the unit's SSH port, announced in the discovery reply
    QString owner_email;
    QString password;    // the owner account's password; never logged
    QJsonObject extra;   // merged into the discovery "result"
    QJsonObject faults;  // fault knobs of the unit's services
    QJsonObject raw;     // the unit's whole description

    // Lower-case MD5 hex of the owner's e-mail: the "owner" of the discovery reply.
    QString owner_digest() const;
};

struct MeshConfig {
    std::vector<UnitSpec> units;
    // "discovery_noise": a datagram that is not a valid reply, sent before the units answer
    // each query (a kind of DiscoveryResponder::NOISE_KINDS); empty for none.
    QString discovery_noise;
};

// Fails with MeshConfigError naming the unit and key at fault.
MeshConfig parse_mesh(const QByteArray& json);
MeshConfig load_mesh(const QString& path);

}  // namespace unitsim
