/*
 * Builds the description of a mesh, runs it in the simulator process and learns from its output
 * which SSH port each unit got. Uploads then go to those ports, and their outcome is checked
 * through the files the simulator leaves in one folder per unit. The unit names "unit0", "unit1"
 * and so on tie the parts together: they key the port map and name the folders.
 */
#include "simulated_mesh.h"

#include "support/qrx_files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>

namespace bench {

QString owner_user() {
    return QString::fromLatin1(
        QCryptographicHash::hash(OWNER_EMAIL.toUtf8(), QCryptographicHash::Sha1).toHex());
}

namespace {

// `more` is inserted after the defaults, so it can override them, and the fault goes in last,
// replacing any "faults" from `more`. With count 9 and missing_first_query 2, the test i >= 7
// picks unit7 and unit8; with 0 it picks none.
QJsonObject bench_mesh(int count, const QJsonObject& more, int missing_first_query) {
    QList<QJsonObject> units;
    for (int i = 0; i < count; ++i) {
        QJsonObject keys{{"ip", LOOPBACK},
                         {"qrx_port", 0},
                         {"owner_email", OWNER_EMAIL},
                         {"password", OWNER_PASSWORD},
                         {"reboot_seconds", 0}};
        for (auto it = more.begin(); it != more.end(); ++it) keys.insert(it.key(), it.value());
        if (i >= count - missing_first_query)
            keys.insert("faults", QJsonObject{{"discovery_ignore_first", 1}});
        units.append(test::mesh_unit(QStringLiteral("unit%1").arg(i),
                                     i == 0 ? QStringLiteral("master") : QStringLiteral("slave"),
                                     QStringLiteral("K7"), QStringLiteral("1.0"), keys));
    }
    return test::mesh_of(units);
}

}  // namespace

SimulatedMesh::SimulatedMesh(int count, const QJsonObject& more, test::UnitsimOptions options,
                             int missing_first_query)
    : sim_(bench_mesh(count, more, missing_first_query), options) {
    sim_.start();
    static const QRegularExpression ssh(QStringLiteral("^(\\S+): ssh listening on .*:(\\d+),"));
    for (const QString& line : sim_.output_lines()) {
        if (const auto m = ssh.match(line); m.hasMatch())
            ssh_ports_[m.captured(1)] = quint16(m.captured(2).toUInt());
    }
}

QString SimulatedMesh::unit_file(const QString& unit, const QString& name) const {
    return QDir(sim_.state_dir()).filePath(unit + QLatin1Char('/') + name);
}

bool SimulatedMesh::holds_intact(const QString& unit, qint64 size, uint32_t crc) const {
    QFile status(unit_file(unit, QStringLiteral("status.json")));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    // Unreadable JSON yields an empty object, whose empty outcome makes the result false.
    const QJsonObject st = QJsonDocument::fromJson(status.readAll()).object();
    const QString image = unit_file(unit, QStringLiteral("firmware.bin"));
    // JSON numbers are doubles, which hold a 32-bit checksum and sizes up to 2^53 exactly, so ==
    // is sound here. The stored image is read in full only after the cheaper tests have passed.
    return st.value(QStringLiteral("outcome")).toString() == QStringLiteral("installed") &&
           st.value(QStringLiteral("bytes_received")).toDouble() == double(size) &&
           st.value(QStringLiteral("image_crc32")).toDouble() == double(crc) &&
           QFileInfo(image).size() == size && test::zlib_file_crc(image) == crc;
}

}  // namespace bench
