#include "discovery_responder.h"

#include "event_log.h"
#include "qrx_tools/qrxv2/proto/qsn/client.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QTimer>
#include <QUdpSocket>
#include <cmath>
#include <stdexcept>

namespace unitsim {

namespace {
QString endpoint(const QHostAddress& address, quint16 port) {
    return QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}
}  // namespace

// "no_reply_fields" has no branch of its own in noise_datagram, since the default payload there
// already lacks the fields. A new kind needs both a name here and a branch there, or it goes out
// as that default.
const QStringList DiscoveryResponder::NOISE_KINDS{
    QStringLiteral("too_short"),       QStringLiteral("other_version"),
    QStringLiteral("length_mismatch"), QStringLiteral("header_error"),
    QStringLiteral("bad_checksum"),    QStringLiteral("not_utf8"),
    QStringLiteral("not_json"),        QStringLiteral("no_reply_fields"),
};

// Defined here and not in the header because the unique_ptr member needs the complete QUdpSocket
// type, which the header only declares.
DiscoveryResponder::DiscoveryResponder() = default;

// Starts from a well-formed packet and spoils one thing, and the order of the steps keeps the
// other checks satisfied: payload and header faults go in before the checksum is computed, the
// checksum fault after it, and cuts are made last on the finished bytes.
QByteArray DiscoveryResponder::noise_datagram(const QString& kind) {
    if (!NOISE_KINDS.contains(kind)) {
        throw MeshConfigError(QStringLiteral("unknown discovery noise \"%1\" (use one of: %2)")
                                  .arg(kind, NOISE_KINDS.join(QStringLiteral(", ")))
                                  .toStdString());
    }
    // Valid JSON with error_code 0, but without "device_model", "hardware_version" and "role", so
    // is_usable_reply turns it down.
    QByteArray payload = QByteArrayLiteral(R"({"error_code":0,"result":{"ip":"127.0.0.1"}})");
    // The bytes FF and FE cannot occur in UTF-8 text.
    if (kind == QLatin1String("not_utf8"))
        payload = QByteArrayLiteral("{\"ip\": \"\xff\xfe\"}");
    else if (kind == QLatin1String("not_json"))
        payload = QByteArrayLiteral("this is not JSON");
    qrxv2::QSNPacket pkt;
    pkt.payload().write(0, payload.size(), payload);
    pkt.hdr().setfield("payload_size", payload.size());
    if (kind == QLatin1String("other_version"))
        pkt.hdr().setfield("version", 3);
    // Set before prepare_checksum, so the error code is the fault and not a checksum that no
    // longer fits.
    if (kind == QLatin1String("header_error"))
        pkt.hdr().setfield("errcode", 5);
    pkt.prepare_checksum();
    if (kind == QLatin1String("bad_checksum"))
        pkt.hdr().setfield("checksum", ~pkt.hdr().getfield("checksum"));
    QByteArray datagram(reinterpret_cast<const char*>(pkt.buf()), int(pkt.size()));
    if (kind == QLatin1String("too_short"))
        datagram.truncate(10);
    // The default payload has 44 bytes, and payload_size still says so while the datagram ends
    // four bytes early.
    if (kind == QLatin1String("length_mismatch"))
        datagram.chop(4);  // the header still says the whole payload
    return datagram;
}

// An unknown kind throws before the assignment, so the earlier noise stays in place.
void DiscoveryResponder::set_noise(const QString& kind) {
    noise_ = kind.isEmpty() ? QByteArray() : noise_datagram(kind);
}

DiscoveryResponder::~DiscoveryResponder() {
    close();
}

QByteArray DiscoveryResponder::reply_payload(const UnitSpec& unit) {
    QJsonObject result{
        {QStringLiteral("ip"), unit.ip},
        {QStringLiteral("device_model"), unit.device_model},
        {QStringLiteral("hardware_version"), unit.hardware_version},
        {QStringLiteral("role"), unit.role},
        {QStringLiteral("qrx_port"), QJsonArray{unit.qrx_port}},
    };
    if (!unit.owner_email.isEmpty())
        result.insert(QStringLiteral("owner"), unit.owner_digest());
    for (auto it = unit.extra.begin(); it != unit.extra.end(); ++it)
        result.insert(it.key(), it.value());
    // The fault that makes a unit announce what it is not (another owner, a broken port).
    const QJsonObject overrides = faults_of(unit).result;
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
        result.insert(it.key(), it.value());
    const QJsonObject reply{{QStringLiteral("error_code"), 0}, {QStringLiteral("result"), result}};
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

DiscoveryFaults DiscoveryResponder::faults_of(const UnitSpec& unit) {
    try {
        return DiscoveryFaults::from_json(unit.faults);
    } catch (const FaultConfigError& e) {
        throw MeshConfigError(QStringLiteral("unit \"%1\": %2")
                                  .arg(unit.name, QString::fromUtf8(e.what()))
                                  .toStdString());
    }
}

void DiscoveryResponder::start(const std::vector<UnitSpec>& units, const QHostAddress& address,
                               quint16 port) {
    const qint64 capacity = qrxv2::QSNPacket().payload_capacity();
    units_.clear();
    for (const UnitSpec& described : units) {
        const DiscoveryFaults faults = faults_of(described);
        Unit unit{described.name, faults.answer, reply_payload(described), faults.ignore_first};
        unit.source = faults.from.value_or(described.ip);
        unit.delay_ms = faults.delay_ms;
        if (unit.fault == Fault::not_json)
            unit.payload = QByteArrayLiteral("this is not JSON");
        if (unit.payload.size() > capacity) {
            throw MeshConfigError(QStringLiteral("unit \"%1\": its discovery reply of %2 bytes "
                                                 "exceeds %3")
                                      .arg(described.name)
                                      .arg(unit.payload.size())
                                      .arg(capacity)
                                      .toStdString());
        }
        const double offline_seconds = faults.offline_seconds;
        if (offline_seconds > 0) {
            set_offline_until(described.name, Clock::now() + std::chrono::milliseconds(
                                                                 qint64(offline_seconds * 1000)));
        }
        units_.push_back(std::move(unit));
    }

    socket_ = std::make_unique<QUdpSocket>();
    // Shared, so that a test mesh can run beside another listener on the same port.
    if (!socket_->bind(address, port, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        const QString why = socket_->errorString();
        socket_.reset();
        throw std::runtime_error(QStringLiteral("cannot listen for discovery on %1: %2")
                                     .arg(endpoint(address, port), why)
                                     .toStdString());
    }
    QObject::connect(socket_.get(), &QUdpSocket::readyRead, [this] { on_ready_read(); });
}

void DiscoveryResponder::close() {
    sources_.clear();
    if (socket_)
        socket_->close();
    socket_.reset();
}

quint16 DiscoveryResponder::port() const {
    return socket_ ? socket_->localPort() : 0;
}

// Replaces any earlier deadline of the unit, even a later one. The name is not checked against
// units_, so a misspelt one has no effect.
void DiscoveryResponder::set_offline_until(const QString& unit_name, Clock::time_point deadline) {
    std::lock_guard lock(offline_mutex_);
    offline_until_[unit_name] = deadline;
}

// When the socket is bound to the wildcard address, localAddress() names no real interface, so the
// machine's addresses are searched as well. Needs an open socket.
bool DiscoveryResponder::is_own_address(const QHostAddress& address) const {
    if (address.isLoopback() || address == socket_->localAddress())
        return true;
    return QNetworkInterface::allAddresses().contains(address);
}

// An entry whose deadline has passed stays in the map and counts as online; at the deadline itself
// the unit already answers.
bool DiscoveryResponder::offline(const QString& unit_name) const {
    std::lock_guard lock(offline_mutex_);
    const auto it = offline_until_.find(unit_name);
    return it != offline_until_.end() && Clock::now() < it->second;
}

void DiscoveryResponder::on_ready_read() {
    while (socket_ && socket_->hasPendingDatagrams()) {
        // Read with the library's own packet and checks: what a unit takes is what a client sends.
        qrxv2::QSNPacket query;
        QHostAddress from;
        quint16 from_port = 0;
        const qint64 n = socket_->readDatagram(reinterpret_cast<char*>(query.buf()),
                                               query.max_packet_size(), &from, &from_port);
        if (n < 0)
            continue;
        try {
            qrxv2::QSNClient::check_datagram(query, n);
        } catch (const std::exception& e) {
            log_event(QStringLiteral("discovery ignored a datagram from %1: %2")
                          .arg(endpoint(from, from_port), QString::fromUtf8(e.what())));
            continue;
        }
        // Our own replies must never come back as queries: a datagram from this very socket
        // (a spoofed source, or a reply looped back) would otherwise start an endless storm.
        if (from_port == socket_->localPort() && is_own_address(from)) {
            log_event(QStringLiteral("discovery ignored a datagram from its own socket %1")
                          .arg(endpoint(from, from_port)));
            continue;
        }
        if (local_only_ && !is_own_address(from)) {
            log_event(QStringLiteral("discovery ignored a query from %1, not from this machine")
                          .arg(endpoint(from, from_port)));
            continue;
        }
        const quint16 opcode = quint16(query.hdr().getfield("opcode"));
        if (opcode != QUERY_OPCODE) {
            log_event(QStringLiteral("discovery ignored opcode %1 from %2")
                          .arg(opcode)
                          .arg(endpoint(from, from_port)));
            continue;
        }
        const QByteArray payload(reinterpret_cast<const char*>(query.payload().data()),
                                 int(query.payload_size()));
        if (payload != QUERY_PAYLOAD) {
            log_event(QStringLiteral("discovery ignored a payload other than %1 from %2")
                          .arg(QString::fromLatin1(QUERY_PAYLOAD), endpoint(from, from_port)));
            continue;
        }
        log_event(QStringLiteral("discovery query from %1").arg(endpoint(from, from_port)));
        answer(opcode, from, from_port);
    }
}

void DiscoveryResponder::answer(quint16 opcode, const QHostAddress& to, quint16 port) {
    if (!noise_.isEmpty()) {
        socket_->writeDatagram(noise_, to, port);
        log_event(QStringLiteral("discovery noise to %1").arg(endpoint(to, port)));
    }
    for (Unit& unit : units_) {
        if (unit.ignored < unit.ignore_first) {
            ++unit.ignored;
            log_event(
                QStringLiteral("discovery %1 misses query %2").arg(unit.name).arg(unit.ignored));
            continue;
        }
        if (unit.fault == Fault::silent) {
            log_event(QStringLiteral("discovery %1 stays silent").arg(unit.name));
            continue;
        }
        if (offline(unit.name)) {
            log_event(QStringLiteral("discovery %1 is offline").arg(unit.name));
            continue;
        }
        qrxv2::QSNPacket reply;
        reply.payload().write(0, unit.payload.size(), unit.payload);
        reply.hdr().setfield("opcode", opcode);
        reply.hdr().setfield("payload_size", unit.payload.size());
        reply.prepare_checksum();
        if (unit.fault == Fault::malformed) {
            reply.hdr().setfield("checksum", ~reply.hdr().getfield("checksum"));
        }
        const QByteArray datagram(reinterpret_cast<const char*>(reply.buf()), int(reply.size()));
        if (unit.delay_ms > 0) {
            const size_t index = size_t(&unit - units_.data());
            QTimer::singleShot(unit.delay_ms, socket_.get(), [this, index, datagram, to, port] {
                if (index < units_.size())
                    send_reply(units_[index], datagram, to, port);
            });
            continue;
        }
        send_reply(unit, datagram, to, port);
    }
}

QUdpSocket& DiscoveryResponder::source_for(const QString& address) {
    const QHostAddress wanted(address);
    if (address.isEmpty() || wanted == socket_->localAddress())
        return *socket_;
    auto it = sources_.find(address);
    if (it == sources_.end()) {
        auto source = std::make_unique<QUdpSocket>();
        if (!source->bind(wanted, 0)) {
            log_event(QStringLiteral("discovery cannot send from %1 (%2): replies for it come "
                                     "from the responder's own address")
                          .arg(address, source->errorString()));
            source.reset();
        }
        it = sources_.emplace(address, std::move(source)).first;
    }
    return it->second ? *it->second : *socket_;
}

void DiscoveryResponder::send_reply(const Unit& unit, const QByteArray& datagram,
                                    const QHostAddress& to, quint16 port) {
    if (!socket_)
        return;
    QUdpSocket& from = source_for(unit.source);
    const qint64 sent = from.writeDatagram(datagram, to, port);
    if (sent != datagram.size()) {
        log_failure(QStringLiteral("discovery %1 could not reply to %2: %3")
                        .arg(unit.name, endpoint(to, port), from.errorString()));
        return;
    }
    log_event(QStringLiteral("discovery reply from %1 to %2").arg(unit.name, endpoint(to, port)));
}

}  // namespace unitsim
