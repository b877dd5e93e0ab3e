#include "qrx_tools/qrxv2/proto/compat/json_reader.h"

#include <QJsonArray>
#include <QJsonObject>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qrxv2::compat {

namespace {

using Json = nlohmann::json;

// Builds the Qt value straight from nlohmann's event parser: no intermediate document, and the
// first refusal stops the parse. Every container under construction lives on `open_`, so that
// nothing of a refused text outlives the builder.
class ValueBuilder : public nlohmann::json_sax<Json> {
public:
    bool null() override { return put(QJsonValue(QJsonValue::Null)); }
    bool boolean(bool value) override { return put(QJsonValue(value)); }
    // Whole numbers go in as 64-bit integers and beyond that as a double, as Qt's own reader
    // gives them (Qt's containers then keep them exactly up to 2^53).
    bool number_integer(number_integer_t value) override { return put(QJsonValue(qint64(value))); }
    bool number_unsigned(number_unsigned_t value) override {
        if (value > uint64_t(std::numeric_limits<qint64>::max()))
            return put(QJsonValue(double(value)));
        return put(QJsonValue(qint64(value)));
    }
    bool number_float(number_float_t value, const string_t& text) override {
        if (!std::isfinite(value))  // the parser reports overflow itself; never keep one
            return refuse(QStringLiteral("malformed JSON: the number %1 is out of range")
                              .arg(QString::fromStdString(text)));
        return put(QJsonValue(value));
    }
    bool string(string_t& value) override { return put(QJsonValue(text_of(value))); }
    bool binary(binary_t&) override {
        return refuse(QStringLiteral("not JSON (binary value)"));  // only the binary formats
    }
    bool start_object(std::size_t) override {
        if (!enter())
            return false;
        open_.back().is_object = true;
        return true;
    }
    bool key(string_t& name) override {
        Open& object = open_.back();
        object.key = text_of(name);
        if (object.object.contains(object.key)) {
            return refuse(
                QStringLiteral("malformed JSON: the key \"%1\" appears twice in one object")
                    .arg(object.key));
        }
        return true;
    }
    bool end_object() override { return close_container(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return close_container(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        // nlohmann's text starts with its own tag, "[json.exception.parse_error.101] ".
        std::string why = error.what();
        const std::size_t tag_end = why.find("] ");
        if (why.rfind('[', 0) == 0 && tag_end != std::string::npos)
            why.erase(0, tag_end + 2);
        return refuse(QStringLiteral("not JSON (%1)").arg(QString::fromStdString(why)));
    }

    std::variant<QJsonValue, QString> outcome() {
        if (refusal_)
            return *refusal_;
        if (!root_ || !open_.empty())
            return QStringLiteral("not JSON (the text ends early)");
        return *root_;
    }

private:
    struct Open {
        bool is_object = false;
        QJsonObject object;
        QJsonArray array;
        QString key;  // the key whose value comes next
    };

    static QString text_of(const string_t& utf8) {
        return QString::fromUtf8(utf8.data(), int(utf8.size()));
    }

    bool enter() {
        if (int(open_.size()) >= MAX_JSON_DEPTH) {
            return refuse(
                QStringLiteral("malformed JSON: nested deeper than %1 levels").arg(MAX_JSON_DEPTH));
        }
        open_.emplace_back();
        return true;
    }

    bool close_container() {
        Open done = std::move(open_.back());
        open_.pop_back();
        return put(done.is_object ? QJsonValue(done.object) : QJsonValue(done.array));
    }

    bool put(const QJsonValue& value) {
        if (open_.empty()) {
            root_ = value;
        } else if (Open& parent = open_.back(); parent.is_object) {
            parent.object.insert(parent.key, value);
        } else {
            parent.array.append(value);
        }
        return true;
    }

    bool refuse(const QString& why) {
        if (!refusal_)
            refusal_ = why;
        return false;
    }

    std::vector<Open> open_;
    std::optional<QJsonValue> root_;
    std::optional<QString> refusal_;
};

}  // namespace

std::variant<QJsonValue, QString> read_json(const QByteArray& text) {
    ValueBuilder builder;
    try {
        const auto* begin = reinterpret_cast<const unsigned char*>(text.constData());
        Json::sax_parse(begin, begin + text.size(), &builder, Json::input_format_t::json,
                        /*strict=*/true, /*ignore_comments=*/false);
    } catch (const Json::exception& e) {
        // The event parser reports its errors to the builder; this is only a second guard.
        return QStringLiteral("not JSON (%1)").arg(QString::fromUtf8(e.what()));
    }
    return builder.outcome();
}

}  // namespace qrxv2::compat
