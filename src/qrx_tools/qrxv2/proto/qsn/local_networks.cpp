/*
 * Lists the IPv4 addresses of the interfaces that are up, derives the broadcast targets of
 * discovery queries from them, and tells which interface's subnet holds a given address.
 * of_this_computer() takes a snapshot once; the other methods work on that stored list, so a later
 * change of the network needs a new object. Addresses are compared as 32-bit numbers with the
 * first part in the highest byte, and parse_dotted_ipv4() and dotted_ipv4() convert at the edges.
 */
#include "qrx_tools/qrxv2/proto/qsn/local_networks.h"

#include <QNetworkInterface>

namespace qrxv2 {

namespace {

// The ends are handled apart because shifting a 32-bit value by 32, or by a negative count, is
// undefined. Prefix 24 gives 1 << 8 = 256, less 1 is 255, inverted 0xFFFFFF00.
quint32 mask_of(int prefix_length) {
    return prefix_length <= 0    ? 0
           : prefix_length >= 32 ? 0xFFFFFFFFu
                                 : ~((quint32(1) << (32 - prefix_length)) - 1);
}

}  // namespace

bool InterfaceAddress::holds(quint32 other) const {
    const quint32 mask = mask_of(prefix_length);
    return (address & mask) == (other & mask);
}

UnknownInterfaceError::UnknownInterfaceError(const QString& name, const QStringList& known)
    : std::invalid_argument(
          (QStringLiteral("no interface named \"%1\" can broadcast; the interfaces are: %2")
               .arg(name,
                    known.isEmpty() ? QStringLiteral("(none)") : known.join(QStringLiteral(", "))))
              .toStdString()),
      name_(name),
      known_(known) {}

LocalNetworks::LocalNetworks(QList<InterfaceAddress> addresses)
    : addresses_(std::move(addresses)) {}

LocalNetworks LocalNetworks::of_this_computer() {
    QList<InterfaceAddress> found;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp))
            continue;
        const bool loopback = flags.testFlag(QNetworkInterface::IsLoopBack);
        // Loopback addresses stay in the list for interface_holding(), but get no broadcast
        // address and so never become a query target.
        const bool can_broadcast = flags.testFlag(QNetworkInterface::CanBroadcast) && !loopback;
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            InterfaceAddress a;
            a.interface_name = iface.name();
            a.address = entry.ip().toIPv4Address();
            // Qt reports a negative length when it can't tell the prefix; 32 then makes the entry
            // hold its own address only.
            a.prefix_length = entry.prefixLength() < 0 ? 32 : entry.prefixLength();
            a.loopback = loopback;
            if (can_broadcast) {
                // The platform's broadcast address, else the one the subnet gives.
                const QHostAddress b = entry.broadcast();
                // The fallback sets all host bits: with prefix 24, a last byte of 5 becomes 255.
                a.broadcast = b.protocol() == QAbstractSocket::IPv4Protocol && !b.isNull()
                                  ? b.toIPv4Address()
                                  : (a.address | ~mask_of(a.prefix_length));
            }
            found.append(a);
        }
    }
    return LocalNetworks(found);
}

QStringList LocalNetworks::broadcast_interface_names() const {
    QStringList names;
    for (const InterfaceAddress& a : addresses_) {
        // An interface with several addresses has several entries here, but its name is listed
        // once.
        if (a.broadcast && !a.loopback && !names.contains(a.interface_name))
            names.append(a.interface_name);
    }
    return names;
}

QList<QueryTarget> LocalNetworks::broadcast_targets(
    const std::optional<QStringList>& chosen) const {
    const QStringList known = broadcast_interface_names();
    // All chosen names are checked before a target is built, so one unknown name refuses the whole
    // choice. No choice means every interface, whereas a present but empty list yields no targets.
    if (chosen) {
        for (const QString& name : *chosen) {
            if (!known.contains(name))
                throw UnknownInterfaceError(name, known);
        }
    }
    QList<QueryTarget> targets;
    for (const InterfaceAddress& a : addresses_) {
        if (!a.broadcast || a.loopback || (chosen && !chosen->contains(a.interface_name)))
            continue;
        const QueryTarget t{dotted_ipv4(*a.broadcast), a.interface_name};
        // Two addresses of one interface in the same subnet share a broadcast address, which is to
        // be queried once per round.
        if (!targets.contains(t))
            targets.append(t);
    }
    return targets;
}

std::optional<QString> LocalNetworks::interface_holding(const QString& ip) const {
    const std::optional<quint32> address = parse_dotted_ipv4(ip);
    if (!address)
        return std::nullopt;
    const InterfaceAddress* best = nullptr;
    for (const InterfaceAddress& a : addresses_) {
        // When prefixes 8 and 16 both hold the address, 16 wins; between equal lengths the earlier
        // entry stays.
        if (a.holds(*address) && (!best || a.prefix_length > best->prefix_length))
            best = &a;
    }
    if (best)
        return best->interface_name;
    // 127.0.0.0/8 is this computer whatever the interface list says (Wine, for one, lists no
    // loopback interface).
    if ((*address >> 24) == 127)
        return QStringLiteral("loopback");
    return std::nullopt;
}

std::optional<quint32> parse_dotted_ipv4(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return std::nullopt;
    quint32 address = 0;
    for (const QString& part : parts) {
        // A lone "0" passes, but "010" is refused, since some parsers read a leading zero as
        // octal. At most three digits also keeps value below 1000.
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part[0] == QLatin1Char('0')))
            return std::nullopt;
        int value = 0;
        // Comparing with the ASCII digits also refuses signs, spaces and the digits of other
        // scripts.
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
            value = value * 10 + (c.unicode() - '0');
        }
        if (value > 255)
            return std::nullopt;
        // Parts 1, 2, 3, 4 build up 0x01020304.
        address = (address << 8) | quint32(value);
    }
    return address;
}

QString dotted_ipv4(quint32 address) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xFF)
        .arg((address >> 8) & 0xFF)
        .arg(address & 0xFF);
}

}  // namespace qrxv2
