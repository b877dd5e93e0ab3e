// The shared facade helpers and the management-session facade.
#include "qrx_tools/qrxv2/application.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/qrx/client.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <cmath>

namespace qrxv2 {

namespace {

// A JSON string literal with everything outside printable ASCII written as \u escapes
// (UTF-16 code units, so characters beyond the BMP become surrogate pairs).
void write_string(QByteArray& out, const QString& text) {
    static const char HEX[] = "0123456789abcdef";
    out += '"';
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        switch (u) {
            case u'"':
                out += "\\\"";
                // The continue belongs to the for loop, not the switch, so a character with a
                // short escape skips the general output below and is not written twice.
                continue;
            case u'\\':
                out += "\\\\";
                continue;
            case u'\n':
                out += "\\n";
                continue;
            case u'\r':
                out += "\\r";
                continue;
            case u'\t':
                out += "\\t";
                continue;
            case u'\b':
                out += "\\b";
                continue;
            case u'\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        if (u >= 0x20 && u < 0x7F) {
            out += char(u);
        } else {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(u >> shift) & 0xF];
        }
    }
    out += '"';
}

// The bound is 2^53: below it a double holds every whole number exactly and the cast to qint64
// cannot overflow. So 3.0 is written as 3 and 0.5 as 0.5, while 1e300 keeps its floating-point
// form.
void write_number(QByteArray& out, double v) {
    // Whole numbers read as integers ({"a": 1}); others take the shortest exact form.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
        out += QByteArray::number(static_cast<qint64>(v));
    } else {
        out += QString::number(v, 'g', QLocale::FloatingPointShortest).toLatin1();
    }
}

// Appends to one shared buffer and calls itself for nested arrays and objects. Separators are ", "
// and ": ", each with a space, and an empty container gives [] or {}.
void write_value(QByteArray& out, const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Null:
            out += "null";
            return;
        case QJsonValue::Bool:
            out += value.toBool() ? "true" : "false";
            return;
        case QJsonValue::Double:
            write_number(out, value.toDouble());
            return;
        case QJsonValue::String:
            write_string(out, value.toString());
            return;
        case QJsonValue::Array: {
            out += '[';
            bool first = true;
            for (const QJsonValue& item : value.toArray()) {
                if (!first)
                    out += ", ";
                first = false;
                write_value(out, item);
            }
            out += ']';
            return;
        }
        case QJsonValue::Object: {
            out += '{';
            // toObject() returns by value, so a named copy is needed for begin() and end() to
            // belong to the same object. QJsonObject iterates in key order, not in the order of
            // insertion.
            const QJsonObject object = value.toObject();
            bool first = true;
            for (auto it = object.begin(); it != object.end(); ++it) {
                if (!first)
                    out += ", ";
                first = false;
                write_string(out, it.key());
                out += ": ";
                write_value(out, it.value());
            }
            out += '}';
            return;
        }
        case QJsonValue::Undefined:
            break;
    }
    throw compat::JsonError("an undefined value cannot be written as JSON");
}

// The length of the valid UTF-8 sequence that starts at s[i], or 0 when it is not one: no
// overlong forms, no surrogates, nothing beyond U+10FFFF, nothing cut short.
int utf8_sequence_length(const unsigned char* s, qint64 i, qint64 n) {
    const unsigned char c = s[i];
    if (c < 0x80)
        return 1;
    int len;
    unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
    // C0 and C1 are left out because they could only encode values below 0x80, which already have
    // a one-byte form.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        // After E0 a second byte below A0 would be overlong; after ED one above 9F would give a
        // surrogate, as ED A0 80 would be U+D800.
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass the
        // limit, as F4 90 80 80 would be U+110000.
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below: with i = 5, n = 6 and len = 2 the second byte would lie
    // past the end.
    if (i + len > n)
        return 0;
    if (s[i + 1] < lo || s[i + 1] > hi)
        return 0;
    for (int k = 2; k < len; ++k) {
        if (s[i + k] < 0x80 || s[i + k] > 0xBF)
            return 0;
    }
    return len;
}

}  // namespace

Application::~Application() = default;

// No input stays nullopt, which differs from an empty string, sent as zero bytes. A string goes
// out as it is, without JSON quotes; other values are serialised.
std::optional<QByteArray> Application::unify_input(const RequestInput& input) {
    if (!input)
        return std::nullopt;
    if (input->isString())
        return input->toString().toUtf8();
    return json_text(*input);
}

QByteArray Application::json_text(const QJsonValue& value) {
    QByteArray out;
    write_value(out, value);
    return out;
}

// The bytes are checked before converting because QString::fromUtf8 does not fail on bad input but
// puts in replacement characters. An invalid sequence throws JsonError with the offset where it
// starts.
QString Application::decode_utf8(const QByteArray& bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qint64 n = bytes.size();
    for (qint64 i = 0; i < n;) {
        const int len = utf8_sequence_length(s, i, n);
        if (len == 0) {
            throw compat::JsonError("the reply is not valid UTF-8 (byte " + std::to_string(i) +
                                    ")");
        }
        i += len;
    }
    // Qt drops a leading byte order mark; the reply's text keeps every character it has.
    static const QByteArray BOM("\xEF\xBB\xBF");
    if (bytes.startsWith(BOM))
        return QChar(0xFEFF) + QString::fromUtf8(bytes.mid(BOM.size()));
    return QString::fromUtf8(bytes);
}

QRXApplication::QRXApplication(const QString& host, std::optional<int> port,
                               const std::optional<QString>& user,
                               const std::optional<QString>& password, double timeout,
                               const RosterCheck& roster_check)
    : client_(std::make_unique<QRXClient>(host, port, timeout)) {
    client_->set_roster_check(roster_check);
    try {
        client_->login(user, password);
        client_->assoc();
        client_->request_token();
    } catch (...) {
        client_->close();
        throw;
    }
}

QRXApplication::~QRXApplication() {
    close();
}

// client_ is kept after closing, so an explicit close() followed by destruction calls the client's
// close() twice.
void QRXApplication::close() {
    if (client_)
        client_->close();
}

void QRXApplication::set_progress(std::function<void(qint64 sent, qint64 total)> progress) {
    client_->set_progress(std::move(progress));
}

std::optional<QString> QRXApplication::request_from(uint32_t opcode,
                                                    std::shared_ptr<const InputSource> source) {
    const std::optional<QByteArray> reply = client_->request_from(opcode, std::move(source));
    if (!reply || reply->isEmpty())
        return std::nullopt;
    return decode_utf8(*reply);
}

std::optional<QString> QRXApplication::request(uint32_t opcode, const RequestInput& input,
                                               const std::optional<QString>& infile,
                                               const std::optional<QString>& outfile, int findall) {
    const std::optional<QByteArray> reply =
        client_->request(opcode, unify_input(input), infile, outfile, findall);
    // A missing reply and an empty one both come back as nullopt, so callers cannot tell them
    // apart.
    if (!reply || reply->isEmpty())
        return std::nullopt;
    return decode_utf8(*reply);
}

}  // namespace qrxv2
