#include "qrx_tools/qrxv2/proto/qsn/transaction.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/error/errors.h"
#include "qrx_tools/qrxv2/proto/qsn/client.h"
#include "qrx_tools/qrxv2/proto/qsn/unit_info.h"

#include <QJsonValue>
#include <algorithm>

namespace qrxv2 {

namespace {

using Seconds = std::chrono::duration<double>;

// Converts fractional seconds to whole clock ticks, dropping any remainder.
QSNTransaction::Clock::duration as_duration(double seconds) {
    return std::chrono::duration_cast<QSNTransaction::Clock::duration>(Seconds(seconds));
}

// Both values must be text and match exactly. With MemoryDiscoveryRecord, model "K7" with version
// "2.0" passes, while version "2" or a JSON number does not.
bool is_supported(const QJsonObject& result, DiscoveryRecord& record) {
    const QJsonValue model = result.value(QLatin1String("device_model"));
    const QJsonValue hw = result.value(QLatin1String("hardware_version"));
    return model.isString() && model.toString() == record.device_model() && hw.isString() &&
           record.hardware_version().contains(hw.toString());
}

// A main unit's owner digest, or nothing when its reply names none as text.
std::optional<QString> owner_of(const QJsonObject& result) {
    const QJsonValue owner = result.value(QLatin1String("owner"));
    if (!owner.isString())
        return std::nullopt;
    return owner.toString();
}

}  // namespace

QSNTransaction::QSNTransaction(QSNClient& client, uint32_t opcode, int findall)
    : Transaction(opcode), client_(client), findall_(findall) {}

// The checksum comes last because it covers a length taken from payload_size, and header fields
// set after it would not be counted.
void QSNTransaction::prepare_request(QSNPacket& pkt) {
    prepare_payload(pkt, 0, insize());
    pkt.hdr().setfield("opcode", opcode());
    pkt.hdr().setfield("payload_size", insize());
    pkt.prepare_checksum();
}

std::optional<QByteArray> QSNTransaction::send(const std::optional<QByteArray>& inbytes,
                                               const std::optional<QString>& infile) {
    QSNPacket pkt;
    open_input(inbytes, infile);
    if (insize() > pkt.payload_capacity()) {
        finalize_input();  // a refused request keeps nothing open
        throw QSNSizeError(QStringLiteral("Sending"), insize());
    }
    prepare_request(pkt);
    query_ = QByteArray(reinterpret_cast<const char*>(pkt.buf()), int(pkt.size()));
    try {
        client_.begin_report();
        targets_ = client_.query_targets();
    } catch (...) {
        finalize_input();
        throw;
    }
    query_on_loopback_ = false;
    for (const QueryTarget& t : targets_) {
        const std::optional<quint32> address = parse_dotted_ipv4(t.address);
        if (address && (*address >> 24) == 127)
            query_on_loopback_ = true;
        // The limited broadcast leaves by loopback only when no other network can carry it.
        if (t.address == QSNClient::LIMITED_BROADCAST &&
            client_.local_networks().broadcast_interface_names().isEmpty())
            query_on_loopback_ = true;
        if (!t.interface_name.isEmpty() && !client_.report().interfaces.contains(t.interface_name))
            client_.report().interfaces.append(t.interface_name);
    }
    rounds_sent_ = 0;
    run_ends_ = Clock::now() + as_duration(client_.run_limit());
    try {
        send_round();
    } catch (...) {
        finalize_input();
        throw;
    }
    return finalize_input();
}

// The next round is timed from when this one was really sent, so a late round is not followed by a
// burst to catch up. If sending throws, the round is not counted.
void QSNTransaction::send_round() {
    client_.report().queries_sent += client_.send_to_targets(query_, targets_);
    ++rounds_sent_;
    last_query_ = Clock::now();
    next_round_ = last_query_ + as_duration(QSNClient::QUERY_INTERVAL_SECONDS);
}

QSNTransaction::Datagram QSNTransaction::next_datagram() {
    if (!run_ends_)
        throw compat::PreconditionError("no request has been sent: nothing to receive");
    const auto silence = as_duration(client_.timeout());
    for (;;) {
        Clock::time_point now = Clock::now();
        if (rounds_sent_ < client_.query_rounds() && now >= next_round_) {
            send_round();
            now = Clock::now();
        }
        if (now >= *run_ends_) {
            throw compat::TimeoutError("the discovery run reached its limit of " +
                                       QString::number(client_.run_limit()).toStdString() + " s");
        }
        // Every round goes out before silence can end the run, however short the silence.
        const bool rounds_left = rounds_sent_ < client_.query_rounds();
        const Clock::time_point quiet_end = std::max(last_datagram_, last_query_) + silence;
        // Once the silence is over, what arrived meanwhile and still waits in the socket (the
        // reader may have been slow) is read without waiting; the run ends when nothing is left.
        const bool quiet = now >= quiet_end && !rounds_left;
        double wait = 0;
        if (!quiet) {
            const Clock::time_point wake =
                rounds_left ? std::min(next_round_, *run_ends_) : std::min(quiet_end, *run_ends_);
            wait = std::max(Seconds(wake - now).count(), 0.001);
        }

        QSNPacket pkt;
        compat::ReceivedDatagram received;
        try {
            received = client_.receive_datagram(pkt, wait);
        } catch (const compat::TimeoutError&) {
            if (quiet)
                throw compat::TimeoutError("no discovery datagram arrived in time");
            continue;  // a round is due, or the run is over: the top of the loop tells
        }
        last_datagram_ = Clock::now();
        const QString sender = QStringLiteral("%1:%2").arg(received.host).arg(received.port);
        try {
            QSNClient::check_datagram(pkt, received.size);
        } catch (const std::exception& e) {
            skip(sender, QString::fromUtf8(e.what()));
            continue;
        }
        return Datagram{QByteArray(reinterpret_cast<const char*>(pkt.payload().data()),
                                   int(pkt.payload_size())),
                        sender, received.host};
    }
}

// Counts every skipped datagram in the total, but keeps one entry per sender with the reason given
// first. skipped_index_ maps a sender to its position in report.skipped.
void QSNTransaction::skip(const QString& sender, const QString& reason) {
    DiscoveryReport& report = client_.report();
    ++report.skipped_datagrams;
    const auto known = skipped_index_.constFind(sender);
    if (known != skipped_index_.constEnd()) {
        ++report.skipped[*known].count;
        return;
    }
    // Bounded like the units: a spray from many senders is counted, not listed.
    if (report.skipped.size() >= QSNClient::MAX_UNITS_PER_RUN)
        return;
    // The size before the append is the position of the new entry, so the index has to be stored
    // first.
    skipped_index_.insert(sender, int(report.skipped.size()));
    report.skipped.append(SkippedDatagram{sender, reason, 1});
}

std::optional<UsableReply> QSNTransaction::judge(const Datagram& d) {
    if (used_.contains(d.payload))
        return std::nullopt;  // the same unit again: another query round, another address
    auto verdict = judge_reply(d.payload, client_.local_networks());
    if (const QString* reason = std::get_if<QString>(&verdict)) {
        skip(d.sender, *reason);
        return std::nullopt;
    }
    UsableReply reply = std::get<UsableReply>(std::move(verdict));
    // The session and the password go to the reply's "ip": only the unit at that address may
    // name it.
    const QString ip = reply.info.ip.value_or(QString());
    if (ip != d.sender_host) {
        skip(d.sender, QStringLiteral("its \"ip\" %1 is not the address it came from").arg(ip));
        return std::nullopt;
    }
    const std::optional<quint32> sender = parse_dotted_ipv4(d.sender_host);
    if (sender && (*sender >> 24) == 127 && !query_on_loopback_) {
        skip(d.sender, QStringLiteral("a loopback sender, but the query did not go out on "
                                      "loopback"));
        return std::nullopt;
    }
    return reply;
}

bool QSNTransaction::accept(const Datagram& d, const UsableReply& reply,
                            const std::optional<QString>& owner) {
    DiscoveryReport& report = client_.report();
    if (used_.size() >= QSNClient::MAX_UNITS_PER_RUN) {
        if (!report.unit_limit_reached) {
            report.unit_limit_reached = true;
            skip(d.sender, QStringLiteral("more than %1 units answered: this reply and any later "
                                          "new one are skipped")
                               .arg(QSNClient::MAX_UNITS_PER_RUN));
        } else {
            ++report.skipped_datagrams;
        }
        return false;
    }
    used_.insert(d.payload);
    const LocalNetworks& networks = client_.local_networks();
    const std::optional<QString> on =
        networks.interface_holding(d.sender_host).has_value()
            ? networks.interface_holding(d.sender_host)
            : networks.interface_holding(reply.info.ip.value_or(QString()));
    AnsweringUnit unit{d.payload, reply.info, reply.role, d.sender, on.value_or(QString())};
    if (owner) {
        unit.owner = *owner;
        unit.supported = is_supported(reply.result, client_.record());
    }
    report.units.append(unit);
    return true;
}

// Passes the payload through a fresh packet to reuse the output handling of the base class. The
// output is opened and finalized anew for each reply.
std::optional<QByteArray> QSNTransaction::output_of(const QByteArray& payload,
                                                    const std::optional<QString>& outfile) {
    QSNPacket pkt;
    pkt.payload().write(0, payload.size(), payload);
    pkt.hdr().setfield("payload_size", uint32_t(payload.size()));
    open_output(outfile);
    try {
        dump_payload(pkt, 0, payload.size());
    } catch (...) {
        finalize_output();  // so that a later receive on this transaction can open its own
        throw;
    }
    return finalize_output();
}

std::optional<QByteArray> QSNTransaction::recv(const std::optional<QString>& outfile) {
    // Mode 0 returns a single reply. Any other value runs collect(), whose loop has no normal
    // exit: it ends by an exception, and the results are then in the record and the report.
    if (findall_ == 0)
        return find_master(outfile);
    collect(outfile);
}

std::optional<QByteArray> QSNTransaction::sendrecv(const std::optional<QByteArray>& inbytes,
                                                   const std::optional<QString>& infile,
                                                   const std::optional<QString>& outfile) {
    send(inbytes, infile);
    return recv(outfile);
}

std::optional<QByteArray> QSNTransaction::find_master(const std::optional<QString>& outfile) {
    DiscoveryRecord& record = client_.record();
    const std::optional<QString>& wanted = client_.wanted_owner();
    for (;;) {
        Datagram d;
        try {
            d = next_datagram();
        } catch (const compat::TimeoutError&) {
            // The run has ended: the owner's main unit, else the first supported one met (which
            // the login then refuses as not the owner's, without opening a session). A second
            // unit claiming the same owner is in the report for the caller to judge.
            std::optional<Candidate> chosen = wanted_ ? wanted_ : candidate_;
            if (!chosen)
                throw;
            wanted_.reset();
            candidate_.reset();
            record.set_owner(chosen->owner);
            std::optional<QByteArray> raw = output_of(chosen->payload, outfile);
            if (!raw) {
                throw compat::JsonError(
                    "the discovery reply went to a file: there is no text to read");
            }
            return raw;
        }
        const std::optional<UsableReply> reply = judge(d);
        // Satellites and other roles are passed over without a trace.
        if (!reply || reply->role != qsn::ROLE_MAIN_UNIT)
            continue;
        const std::optional<QString> owner = owner_of(reply->result);
        if (!owner) {
            skip(d.sender, QStringLiteral("a main unit's reply names no \"owner\""));
            continue;
        }
        if (!accept(d, *reply, owner))
            continue;
        if (is_supported(reply->result, record)) {
            const bool owners = !wanted || *owner == *wanted;
            if (!client_.listen_to_end() && owners) {
                record.set_owner(*owner);
                std::optional<QByteArray> raw = output_of(d.payload, outfile);
                if (!raw) {
                    throw compat::JsonError(
                        "the discovery reply went to a file: there is no text to read");
                }
                return raw;
            }
            if (owners && !wanted_)
                wanted_ = Candidate{d.payload, *owner};
            if (!candidate_)
                candidate_ = Candidate{d.payload, *owner};
            continue;
        }
        // A main unit of another model or hardware version: the fallback while the search for
        // a supported one goes on.
        record.set_fap_info(reply->info);
        record.set_owner(*owner);
    }
}

void QSNTransaction::collect(const std::optional<QString>& outfile) {
    DiscoveryRecord& record = client_.record();
    for (;;) {
        const Datagram d = next_datagram();  // the time-out at the end is the normal end
        const std::optional<UsableReply> reply = judge(d);
        // Units of every role and model are collected here, with no check for support or owner.
        if (!reply || !accept(d, *reply))
            continue;
        // If the payload went to a file there are no bytes, and the record gets no entry for this
        // reply.
        if (const std::optional<QByteArray> raw = output_of(d.payload, outfile))
            record.append_scan_result(*raw);
    }
}

}  // namespace qrxv2
