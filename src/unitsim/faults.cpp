#include "faults.h"

#include <QHostAddress>
#include <QJsonValue>

#include <cmath>
#include <functional>
#include <map>

namespace unitsim {

namespace {

// Being noreturn, it lets the checks below go on without an else branch or a dummy return.
[[noreturn]] void fail(const QString& key, const QString& what) {
    throw FaultConfigError(QStringLiteral("fault \"%1\": %2").arg(key, what).toStdString());
}

// Both bounds are inclusive. JSON numbers arrive as doubles, so a whole number is one that
// survives the trip through qint64: 3.0 passes, while 2.5 becomes 2, differs and fails.
int integer_in(const QString& key, const QJsonValue& value, int low, int high) {
    const double d = value.toDouble(-1.0);
    if (!value.isDouble() || d != double(qint64(d)) || d < low || d > high) {
        fail(key, QStringLiteral("expected a whole number from %1 to %2").arg(low).arg(high));
    }
    return int(d);
}

uint16_t opcode_of(const QString& key, const QJsonValue& value) {
    if (value.isString()) {  // "0xC407" reads better than 50183
        bool ok = false;
        // Base 0 lets the prefix choose: "0xC407" and "50183" both give 50183, and a leading 0
        // alone means octal, so "010" is 8.
        const uint n = value.toString().toUInt(&ok, 0);
        if (!ok || n > 0xFFFF)
            fail(key, QStringLiteral("\"opcode\" is not a 16-bit number"));
        return uint16_t(n);
    }
    return uint16_t(integer_in(key, value, 0, 0xFFFF));
}

// k, or {"<counted>": k, "opcode": n, "<extra>": v}; returns the selector and the extra value.
std::pair<PacketSelector, int> selector_of(const QString& key, const QJsonValue& value,
                                           const QString& counted, const QString& extra = {},
                                           int extra_default = 1, int extra_max = 255) {
    // Without an opcode the index counts over all packets. With "code" as the extra entry,
    // {"answer": 2, "code": 7} gives index 2 and value 7, while a plain 3 gives index 3 and the
    // default value.
    PacketSelector at;
    int extra_value = extra_default;
    if (value.isDouble()) {
        at.index = integer_in(key, value, 1, INT32_MAX);
    } else if (value.isObject()) {
        const QJsonObject o = value.toObject();
        // Unknown entries fail, so a misspelt "opcode" cannot quietly widen the fault to all
        // transactions. An empty `extra` means that no third entry is accepted.
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (it.key() != counted && it.key() != QLatin1String("opcode") &&
                (extra.isEmpty() || it.key() != extra)) {
                fail(key, QStringLiteral("unknown entry \"%1\"").arg(it.key()));
            }
        }
        if (!o.contains(counted))
            fail(key, QStringLiteral("needs \"%1\"").arg(counted));
        at.index = integer_in(key, o.value(counted), 1, INT32_MAX);
        if (o.contains(QLatin1String("opcode")))
            at.opcode = opcode_of(key, o.value("opcode"));
        if (!extra.isEmpty() && o.contains(extra)) {
            extra_value = integer_in(key, o.value(extra), 0, extra_max);
        }
    } else {
        fail(key, QStringLiteral("expected a packet number or an object with \"%1\"").arg(counted));
    }
    return {at, extra_value};
}

bool flag_of(const QString& key, const QJsonValue& value) {
    // The numbers 0 and 1 are refused as flags.
    if (!value.isBool())
        fail(key, QStringLiteral("expected true or false"));
    return value.toBool();
}

}  // namespace

// With "times" 2, connections 1 and 2 get a full copy and connection 3 gets the defaults apart
// from the host key setting.
UnitFaults UnitFaults::for_connection(int number) const {
    if (!times || number <= *times)
        return *this;
    UnitFaults well;
    well.new_host_key = new_host_key;  // chosen once, at the start
    return well;
}

UnitFaults UnitFaults::from_json(const QJsonObject& faults) {
    const QStringList& other_keys = DiscoveryFaults::keys();
    UnitFaults f;
    const QString answer = QStringLiteral("answer");
    using Reader = std::function<void(const QString&, const QJsonValue&)>;
    auto answer_selector = [&](std::optional<PacketSelector>& target) -> Reader {
        return [&, answer](const QString& key, const QJsonValue& v) {
            if (v.isBool() && !v.toBool())
                return;
            target = selector_of(key, v, answer).first;
        };
    };
    auto answer_fault = [&](std::optional<AnswerFault>& target, const QString& extra,
                            int extra_default) -> Reader {
        return [&, answer, extra, extra_default](const QString& key, const QJsonValue& v) {
            if (v.isBool() && !v.toBool())
                return;
            const auto [at, value] = selector_of(key, v, answer, extra, extra_default);
            target = AnswerFault{at, value};
        };
    };

    const std::map<QString, Reader> readers{
        {"refuse_login",
         [&](const QString& k, const QJsonValue& v) { f.refuse_login = flag_of(k, v); }},
        {"new_host_key",
         [&](const QString& k, const QJsonValue& v) { f.new_host_key = flag_of(k, v); }},
        {"reject_association",
         [&](const QString& k, const QJsonValue& v) {
             if (v.isBool()) {
                 if (v.toBool())
                     f.reject_association = 1;
             } else {
                 f.reject_association = integer_in(k, v, 0, 255);
             }
         }},
        {"close_after_chunk",
         [&](const QString& k, const QJsonValue& v) {
             if (v.isBool() && !v.toBool())
                 return;
             f.close_after_chunk = selector_of(k, v, QStringLiteral("chunk")).first;
         }},
        {"hold_after_chunk",
         [&](const QString& k, const QJsonValue& v) {
             if (v.isBool() && !v.toBool())
                 return;
             f.hold_after_chunk = selector_of(k, v, QStringLiteral("chunk")).first;
         }},
        {"wrong_checksum", answer_selector(f.wrong_checksum)},
        {"wrong_tid", answer_selector(f.wrong_tid)},
        {"wrong_ack_cursor", answer_selector(f.wrong_ack_cursor)},
        {"early_pull_answer", answer_selector(f.early_pull_answer)},
        {"unknown_business_flags", answer_fault(f.unknown_business_flags, "flags", 1)},
        {"management_error", answer_fault(f.management_error, "code", 1)},
        {"business_error", answer_fault(f.business_error, "code", 1)},
        {"silent",
         [&](const QString& k, const QJsonValue& v) {
             if (v.isBool()) {
                 f.silent = v.toBool();
             } else {
                 f.silent_from = selector_of(k, v, QStringLiteral("answer")).first;
             }
         }},
        {"times",
         [&](const QString& k, const QJsonValue& v) { f.times = integer_in(k, v, 1, INT32_MAX); }},
        {"slow_answer_ms",
         [&](const QString& k, const QJsonValue& v) {
             f.answer_delay = std::chrono::milliseconds(integer_in(k, v, 0, 600000));
         }},
        {"drip_upload_answer_ms",
         [&](const QString& k, const QJsonValue& v) {
             f.upload_answer_drip = std::chrono::milliseconds(integer_in(k, v, 0, 600000));
         }},
        {"drip_token_answer_ms",
         [&](const QString& k, const QJsonValue& v) {
             f.token_answer_drip = std::chrono::milliseconds(integer_in(k, v, 0, 600000));
         }},
        {"drip_association_answer_ms",
         [&](const QString& k, const QJsonValue& v) {
             f.association_answer_drip = std::chrono::milliseconds(integer_in(k, v, 0, 600000));
         }},
        {"upload_answer_bytes",
         [&](const QString& k, const QJsonValue& v) {
             f.upload_answer_bytes = integer_in(k, v, 1, 64 << 20);
         }},
        {"upgrade_error",
         [&](const QString& k, const QJsonValue& v) {
             UpgradeFailure failure{1, QStringLiteral("firmware installation failed")};
             if (v.isBool()) {
                 if (!v.toBool())
                     return;
             } else if (v.isDouble()) {
                 failure.error_code = integer_in(k, v, 1, INT32_MAX);
             } else if (v.isObject()) {
                 const QJsonObject o = v.toObject();
                 for (auto it = o.begin(); it != o.end(); ++it) {
                     if (it.key() != "error_code" && it.key() != "message") {
                         fail(k, QStringLiteral("unknown entry \"%1\"").arg(it.key()));
                     }
                 }
                 if (o.contains("error_code")) {
                     failure.error_code = integer_in(k, o.value("error_code"), 1, INT32_MAX);
                 }
                 if (o.contains("message")) {
                     if (!o.value("message").isString())
                         fail(k, "\"message\" is not text");
                     failure.message = o.value("message").toString();
                 }
             } else {
                 fail(k, QStringLiteral("expected true, a non-zero error code or an object"));
             }
             f.upgrade_error = failure;
         }},
    };

    for (auto it = faults.begin(); it != faults.end(); ++it) {
        const auto reader = readers.find(it.key());
        if (reader != readers.end()) {
            reader->second(it.key(), it.value());
        } else if (!other_keys.contains(it.key())) {
            fail(it.key(), QStringLiteral("unknown fault"));
        }
    }
    return f;
}

const QStringList& DiscoveryFaults::keys() {
    static const QStringList names{
        QStringLiteral("discovery"),        QStringLiteral("discovery_offline_seconds"),
        QStringLiteral("discovery_result"), QStringLiteral("discovery_ignore_first"),
        QStringLiteral("discovery_from"),   QStringLiteral("discovery_delay_ms")};
    return names;
}

DiscoveryFaults DiscoveryFaults::from_json(const QJsonObject& faults) {
    DiscoveryFaults f;
    if (const QJsonValue v = faults.value(QLatin1String("discovery")); !v.isUndefined()) {
        const QString name = v.toString();
        if (name == QLatin1String("silent"))
            f.answer = Answer::silent;
        else if (name == QLatin1String("malformed"))
            f.answer = Answer::malformed;
        else if (name == QLatin1String("not_json"))
            f.answer = Answer::not_json;
        else
            fail(QStringLiteral("discovery"), QStringLiteral("unknown discovery fault (use "
                                                             "\"silent\", \"malformed\" or "
                                                             "\"not_json\")"));
    }
    const QString offline = QStringLiteral("discovery_offline_seconds");
    if (const QJsonValue v = faults.value(offline); !v.isUndefined()) {
        f.offline_seconds = v.toDouble(-1);
        if (!v.isDouble() || f.offline_seconds < 0 || f.offline_seconds > MAX_OFFLINE_SECONDS)
            fail(offline, QStringLiteral("expected a number of seconds from 0 to %1")
                              .arg(MAX_OFFLINE_SECONDS));
    }
    if (const QJsonValue v = faults.value(QLatin1String("discovery_result")); !v.isUndefined()) {
        if (!v.isObject())
            fail(QStringLiteral("discovery_result"),
                 QStringLiteral("expected an object of the keys to announce"));
        f.result = v.toObject();
    }
    const QString ignore = QStringLiteral("discovery_ignore_first");
    if (const QJsonValue v = faults.value(ignore); !v.isUndefined()) {
        const double n = v.toDouble(-1);
        if (!v.isDouble() || n < 0 || n > MAX_IGNORED_QUERIES || n != double(int(n)))
            fail(ignore, QStringLiteral("expected a number of queries from 0 to %1")
                             .arg(MAX_IGNORED_QUERIES));
        f.ignore_first = int(n);
    }
    if (const QJsonValue v = faults.value(QLatin1String("discovery_from")); !v.isUndefined()) {
        if (!v.isString() || QHostAddress(v.toString()).protocol() != QAbstractSocket::IPv4Protocol)
            fail(QStringLiteral("discovery_from"), QStringLiteral("expected an IPv4 address"));
        f.from = v.toString();
    }
    const QString delay = QStringLiteral("discovery_delay_ms");
    if (const QJsonValue v = faults.value(delay); !v.isUndefined()) {
        const double ms = v.toDouble(-1);
        if (!v.isDouble() || ms < 0 || ms > MAX_DELAY_MS || ms != std::floor(ms))
            fail(delay,
                 QStringLiteral("expected whole milliseconds from 0 to %1").arg(MAX_DELAY_MS));
        f.delay_ms = int(ms);
    }
    return f;
}

}  // namespace unitsim
