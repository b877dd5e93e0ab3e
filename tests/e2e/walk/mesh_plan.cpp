/*
 * Turns the simulator's JSON description into the list of units the walk works with, and predicts
 * which of them will be updated. Units named as silent are marked in two places, the PlannedUnit
 * used for the prediction and the JSON handed to the simulator, and the two must agree. Loading
 * stops with a WalkError when the walk could not use the mesh.
 */
#include "mesh_plan.h"

#include "line_process.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace walk {

namespace {
const QString UPDATABLE_MODEL = QStringLiteral("K7");
const QStringList UPDATABLE_HARDWARE{QStringLiteral("1.0"), QStringLiteral("2.0"),
                                     QStringLiteral("3.0")};
}  // namespace

bool PlannedUnit::updatable() const {
    return device_model == UPDATABLE_MODEL && UPDATABLE_HARDWARE.contains(hardware_version);
}

bool MeshPlan::expected_updated(const PlannedUnit& unit) const {
    if (!unit.updatable() || unit.silent)
        return false;
    if (!unit.is_main())
        return true;
    // One silent updatable satellite is enough to hold back the main unit. A silent satellite of
    // another model or hardware version, say 4.0, does not count, as it is not updatable.
    for (const PlannedUnit& other : units) {
        if (!other.is_main() && other.updatable() && other.silent)
            return false;
    }
    return true;
}

MeshPlan load_mesh_plan(const QString& path, const QStringList& silent_units) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw WalkError("cannot read the mesh " + path.toStdString());
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (!document.isObject() || !document.object().value(QStringLiteral("units")).isArray()) {
        throw WalkError("the mesh " + path.toStdString() +
                        " is not {\"units\": [...]}: " + error.errorString().toStdString());
    }

    MeshPlan plan;
    plan.description = document.object();
    QJsonArray units = plan.description.value(QStringLiteral("units")).toArray();
    // Starts with the requested names and loses each one that a unit bears; what is left after the
    // loop matches no unit.
    QStringList unknown = silent_units;
    for (int i = 0; i < units.size(); ++i) {
        QJsonObject json = units[i].toObject();
        PlannedUnit unit;
        unit.name = json.value(QStringLiteral("name")).toString(QStringLiteral("unit%1").arg(i));
        unit.role = json.value(QStringLiteral("role")).toString();
        unit.device_model = json.value(QStringLiteral("device_model")).toString();
        unit.hardware_version = json.value(QStringLiteral("hardware_version")).toString();
        unit.ip = json.value(QStringLiteral("ip")).toString(QStringLiteral("127.0.0.1"));
        unit.qrx_port = json.value(QStringLiteral("qrx_port")).toInt(22);
        // The address is taken from this file, so a port of 0 would leave the walk without a real
        // one to look for.
        if (unit.qrx_port == 0)
            throw WalkError("unit " + unit.name.toStdString() + ": the walk needs fixed ports");
        unit.silent = silent_units.contains(unit.name);
        unknown.removeAll(unit.name);
        if (unit.silent) {
            // Adds to the faults the unit already has instead of replacing them.
            QJsonObject faults = json.value(QStringLiteral("faults")).toObject();
            faults.insert(QStringLiteral("silent"), true);
            json.insert(QStringLiteral("faults"), faults);
            // `json` is a copy, so the change has to be stored back in the array, and the array
            // back in the description after the loop.
            units[i] = json;
        }
        // The first main unit with an owner_email supplies both email and password, so the two
        // come from the same account.
        if (unit.is_main() && plan.owner_email.isEmpty()) {
            plan.owner_email = json.value(QStringLiteral("owner_email")).toString();
            plan.password = json.value(QStringLiteral("password")).toString();
        }
        plan.units.push_back(unit);
    }
    if (!unknown.isEmpty())
        throw WalkError("no unit named " + unknown.join(QStringLiteral(", ")).toStdString());
    if (plan.owner_email.isEmpty())
        throw WalkError("the mesh has no main unit with an owner_email to log in with");
    plan.description.insert(QStringLiteral("units"), units);
    return plan;
}

}  // namespace walk
