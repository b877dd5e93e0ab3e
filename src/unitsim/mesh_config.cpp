/*
 * Turns the JSON text of a mesh into a MeshConfig of checked UnitSpec values. load_mesh() reads a
 * file and hands its bytes to parse_mesh(), which checks the outer shape and passes each entry of
 * "units" to parse_unit(). That one fetches single keys through the typed readers and ends with
 * check_promises(). A failed check leaves through fail(), whose exception ends the whole parse, so
 * a caller gets a complete mesh or none.
 */
#include "mesh_config.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>
#include <cmath>
#include <optional>

namespace unitsim {

namespace {

// Being [[noreturn]], it lets callers end a path with it and write no return after it. The text
// travels as UTF-8, which load_mesh() relies on when it reads what() back.
[[noreturn]] void fail(const QString& what) {
    throw MeshConfigError(what.toStdString());
}

// An absent key takes the fallback; with std::nullopt as fallback the key is required. A key that
// is present must hold a string, so null or a number fails even where a fallback exists. An empty
// string is accepted here.
QString text(const QJsonObject& unit, const QString& where, const char* key,
             const std::optional<QString>& fallback) {
    const QJsonValue v = unit.value(QLatin1String(key));
    if (v.isUndefined()) {
        if (fallback)
            return *fallback;
        fail(QStringLiteral("%1: \"%2\" is missing").arg(where, QLatin1String(key)));
    }
    if (!v.isString())
        fail(QStringLiteral("%1: \"%2\" is not text").arg(where, QLatin1String(key)));
    return v.toString();
}

QJsonObject object(const QJsonObject& unit, const QString& where, const char* key) {
    const QJsonValue v = unit.value(QLatin1String(key));
    if (v.isUndefined())
        return {};
    if (!v.isObject()) {
        fail(QStringLiteral("%1: \"%2\" is not an object").arg(where, QLatin1String(key)));
    }
    return v.toObject();
}

int port(const QJsonObject& unit, const QString& where) {
    const QJsonValue v = unit.value(QLatin1String("qrx_port"));
    if (v.isUndefined())
        return 22;
    const double d = v.toDouble(-1);
    if (!v.isDouble() || d < 0 || d > 65535 || d != std::floor(d)) {
        fail(QStringLiteral("%1: \"qrx_port\" is not a port number").arg(where));
    }
    return int(d);
}

// What every unit's discovery reply promises (the main unit names its owner; "ip", "role",
// "qrx_port" and "owner" say what the unit is) cannot be undone by accident: only the fault
// "discovery_result" announces other values, on purpose.
void check_promises(const UnitSpec& described, const QString& where) {
    if (described.role == QLatin1String("master") && described.owner_email.isEmpty()) {
        fail(QStringLiteral("%1: \"owner_email\" is missing: a main unit's discovery reply names "
                            "its owner")
                 .arg(where));
    }
    for (const char* key : {"ip", "role", "qrx_port", "owner"}) {
        if (described.extra.contains(QLatin1String(key))) {
            fail(QStringLiteral("%1: \"extra\" may not set \"%2\", which the unit announces itself "
                                "(the fault \"discovery_result\" announces another value)")
                     .arg(where, QLatin1String(key)));
        }
    }
}

UnitSpec parse_unit(const QJsonObject& unit, int index) {
    UnitSpec described;
    // The name is read first because `where` is built from it; until then messages identify the
    // unit by its index, counted from 0.
    described.name = text(unit, QStringLiteral("unit %1").arg(index), "name",
                          QStringLiteral("unit%1").arg(index));
    if (described.name.isEmpty())
        fail(QStringLiteral("unit %1: \"name\" is empty").arg(index));
    const QString where = QStringLiteral("unit \"%1\"").arg(described.name);
    described.role = text(unit, where, "role", std::nullopt);
    described.device_model = text(unit, where, "device_model", std::nullopt);
    described.hardware_version = text(unit, where, "hardware_version", std::nullopt);
    described.ip = text(unit, where, "ip", QStringLiteral("127.0.0.1"));
    described.qrx_port = port(unit, where);
    described.owner_email = text(unit, where, "owner_email", QString());
    described.password = text(unit, where, "password", QString());
    described.extra = object(unit, where, "extra");
    described.faults = object(unit, where, "faults");
    described.raw = unit;
    check_promises(described, where);
    return described;
}

}  // namespace

QString UnitSpec::owner_digest() const {
    return QString::fromLatin1(
        QCryptographicHash::hash(owner_email.toUtf8(), QCryptographicHash::Md5).toHex());
}

MeshConfig parse_mesh(const QByteArray& json) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError) {
        fail(
            QStringLiteral("not JSON: %1 at offset %2").arg(error.errorString()).arg(error.offset));
    }
    if (!doc.isObject())
        fail(QStringLiteral("the mesh is not a JSON object"));
    const QJsonValue units = doc.object().value(QLatin1String("units"));
    if (!units.isArray())
        fail(QStringLiteral("the mesh has no \"units\" array"));

    MeshConfig mesh;
    const QJsonValue noise = doc.object().value(QLatin1String("discovery_noise"));
    if (!noise.isUndefined() && !noise.isString())
        fail(QStringLiteral("\"discovery_noise\" is not text"));
    mesh.discovery_noise = noise.toString();
    QSet<QString> names;
    int index = 0;
    for (const QJsonValue& unit : units.toArray()) {
        if (!unit.isObject())
            fail(QStringLiteral("unit %1 is not an object").arg(index));
        UnitSpec described = parse_unit(unit.toObject(), index);
        // Each unit keeps its own state folder under its name.
        if (names.contains(described.name))
            fail(QStringLiteral("two units are named \"%1\"").arg(described.name));
        // Default names count too: an entry without a name at index 1 becomes "unit1" and clashes
        // with another entry called "unit1". The insert has to come before the move below, which
        // may empty the name.
        names.insert(described.name);
        mesh.units.push_back(std::move(described));
        ++index;
    }
    return mesh;
}

MeshConfig load_mesh(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    }
    try {
        return parse_mesh(file.readAll());
    } catch (const MeshConfigError& e) {
        // Puts the path in front of the parser's message. The open failure above lies outside the
        // try block, so its message, which already names the path, is not prefixed again.
        fail(path + QStringLiteral(": ") + QString::fromUtf8(e.what()));
    }
}

}  // namespace unitsim
