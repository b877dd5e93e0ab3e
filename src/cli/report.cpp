#include "report.h"

#include "wizard/update_plan.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cmath>

namespace cli {

namespace {

// Seconds to the millisecond: enough for a person, stable for a script.
double rounded(double seconds) {
    return std::round(seconds * 1000) / 1000;
}

// An object whose keys keep the order they are given in (QJsonObject sorts them), so that a
// report reads as documented: where the unit is, then what happened to it.
using Fields = std::vector<std::pair<const char*, QJsonValue>>;

QByteArray value_text(const QJsonValue& value) {
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);  // without the array's brackets
}

QByteArray object_text(const Fields& fields, const QByteArray& indent) {
    QByteArray out = "{\n";
    for (size_t i = 0; i < fields.size(); ++i) {
        out += indent + "    " + value_text(QString::fromLatin1(fields[i].first)) + ": " +
               value_text(fields[i].second) + (i + 1 < fields.size() ? ",\n" : "\n");
    }
    return out + indent + "}";
}

QByteArray list_text(const std::vector<QByteArray>& objects, const QByteArray& indent) {
    if (objects.empty())
        return "[]";
    QByteArray out = "[\n";
    for (size_t i = 0; i < objects.size(); ++i)
        out += indent + "    " + objects[i] + (i + 1 < objects.size() ? ",\n" : "\n");
    return out + indent + "]";
}

Fields unit_fields(const UnitReport& r) {
    return {{"address", wizard::address_of(r.unit)},
            {"port", r.unit.qrx_port},
            {"role", r.role},
            {"model", r.unit.device_model},
            {"hardware_version", r.unit.hardware_version}};
}

QString text_or_dash(const QString& s) {
    return s.isEmpty() ? QStringLiteral("-") : s;
}

// Columns as wide as their widest cell, two blanks apart.
QString table(const QList<QStringList>& rows) {
    QList<int> widths;
    for (const QStringList& row : rows) {
        for (int i = 0; i < row.size(); ++i) {
            if (widths.size() <= i)
                widths << 0;
            widths[i] = std::max(widths[i], int(row[i].size()));
        }
    }
    QString out;
    for (const QStringList& row : rows) {
        QString line;
        for (int i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i];
        out += line + '\n';
    }
    return out;
}

QString crc_text(uint32_t crc) {
    return QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0')).toUpper();
}

QString size_text(qint64 bytes) {
    return QString::number(bytes);
}

}  // namespace

QString outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::updated:
            return QStringLiteral("updated");
        case Outcome::refused:
            return QStringLiteral("refused");
        case Outcome::failed:
            return QStringLiteral("failed");
        case Outcome::held_back:
            return QStringLiteral("held_back");
        case Outcome::not_updatable:
            return QStringLiteral("not_updatable");
        case Outcome::not_back:
            return QStringLiteral("not_back");
    }
    return QStringLiteral("failed");
}

QByteArray scan_json(const std::vector<UnitReport>& units) {
    std::vector<QByteArray> list;
    for (const UnitReport& r : units) {
        Fields f = unit_fields(r);
        f.emplace_back("updatable", r.updatable);
        list.push_back(object_text(f, "        "));
    }
    return "{\n    \"units\": " + list_text(list, "    ") + "\n}\n";
}

QString scan_table(const std::vector<UnitReport>& units) {
    QList<QStringList> rows{{"address", "port", "role", "model", "hw", "updatable"}};
    for (const UnitReport& r : units) {
        rows << QStringList{wizard::address_of(r.unit),
                            QString::number(r.unit.qrx_port),
                            r.role,
                            text_or_dash(r.unit.device_model),
                            text_or_dash(r.unit.hardware_version),
                            r.updatable ? "yes" : "no"};
    }
    return table(rows);
}

QByteArray update_json(const ImageReport& image, const std::vector<UnitReport>& units) {
    const Fields image_fields{
        {"path", image.path}, {"size", double(image.size)}, {"crc32", crc_text(image.crc32)}};
    std::vector<QByteArray> list;
    for (const UnitReport& r : units) {
        Fields f = unit_fields(r);
        f.emplace_back("outcome", outcome_name(r.outcome));
        if (r.attempts > 0) {
            f.emplace_back("attempts", r.attempts);
            f.emplace_back("bytes_sent", double(r.bytes_sent));
            f.emplace_back("seconds", rounded(r.seconds));
        }
        if (!r.error.isEmpty())
            f.emplace_back("error", r.error);
        if (r.error_code)
            f.emplace_back("error_code", double(*r.error_code));
        if (r.reply)
            f.emplace_back("reply", *r.reply);
        if (r.back_after_seconds)
            f.emplace_back("back_after_seconds", rounded(*r.back_after_seconds));
        list.push_back(object_text(f, "        "));
    }
    return "{\n    \"image\": " + object_text(image_fields, "    ") +
           ",\n    \"units\": " + list_text(list, "    ") + "\n}\n";
}

QString update_table(const ImageReport& image, const std::vector<UnitReport>& units) {
    QList<QStringList> rows{{"address", "port", "role", "model", "hw", "outcome", "attempts",
                             "bytes sent", "seconds", "back after", "detail"}};
    for (const UnitReport& r : units) {
        QString detail = r.error;
        if (detail.isEmpty() && r.outcome == Outcome::refused)
            detail = QStringLiteral("error_code %1").arg(r.error_code.value_or(0));
        rows << QStringList{
            wizard::address_of(r.unit),
            QString::number(r.unit.qrx_port),
            r.role,
            text_or_dash(r.unit.device_model),
            text_or_dash(r.unit.hardware_version),
            outcome_name(r.outcome),
            r.attempts > 0 ? QString::number(r.attempts) : "-",
            r.attempts > 0 ? size_text(r.bytes_sent) : "-",
            r.attempts > 0 ? QString::number(r.seconds, 'f', 1) : "-",
            r.back_after_seconds ? QString::number(*r.back_after_seconds, 'f', 1) + "s" : "-",
            text_or_dash(detail)};
    }
    return table(rows) + QStringLiteral("image: %1, %2 bytes, CRC-32 %3\n")
                             .arg(image.path, size_text(image.size), crc_text(image.crc32));
}

}  // namespace cli
