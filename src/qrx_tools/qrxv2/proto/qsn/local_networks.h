#pragma once
// The IPv4 networks this computer is attached to: where discovery queries go (the directed
// broadcast address of every interface that can broadcast) and which reply addresses are on a
// directly connected network (a reply must never send the account's password anywhere else).
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

namespace qrxv2 {

// One IPv4 address of an interface that is up.
struct InterfaceAddress {
    QString interface_name;  // the platform's name ("eth0"; on Windows the adapter's name)
    quint32 address = 0;
    int prefix_length = 32;
    std::optional<quint32> broadcast;  // present when the interface can broadcast
    bool loopback = false;

    bool holds(quint32 other) const;
};

// An --interface name that no interface carries; the message lists the names that exist.
class UnknownInterfaceError : public std::invalid_argument {
public:
    UnknownInterfaceError(const QString& name, const QStringList& known);
    const QString& name() const { return name_; }
    const QStringList& known() const { return known_; }

private:
    QString name_;
    QStringList known_;
};

// A destination of the discovery query; `interface_name` is empty for the configured host.
struct QueryTarget {
    QString address;  // dotted IPv4
    QString interface_name;

    bool operator==(const QueryTarget&) const = default;
};

class LocalNetworks {
public:
    explicit LocalNetworks(QList<InterfaceAddress> addresses = {});
    // Every IPv4 address of every interface that is up, as the platform lists them now.
    static LocalNetworks of_this_computer();

    const QList<InterfaceAddress>& addresses() const { return addresses_; }
    // The names a caller may choose: interfaces that are up, not loopback and can broadcast.
    QStringList broadcast_interface_names() const;
    // The directed broadcast address of every such interface, or of the chosen ones only.
    // An unknown chosen name throws UnknownInterfaceError.
    QList<QueryTarget> broadcast_targets(const std::optional<QStringList>& chosen) const;
    // The interface whose subnet holds `ip` (dotted IPv4), loopback included; the most specific
    // subnet wins. Nothing when no directly connected network holds it.
    std::optional<QString> interface_holding(const QString& ip) const;
    bool is_on_connected_network(const QString& ip) const {
        return interface_holding(ip).has_value();
    }

private:
    QList<InterfaceAddress> addresses_;
};

// Strict dotted-quad IPv4 text: four decimal parts 0 to 255, no leading zeros, no other forms.
std::optional<quint32> parse_dotted_ipv4(const QString& text);
QString dotted_ipv4(quint32 address);

}  // namespace qrxv2
