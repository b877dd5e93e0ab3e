#pragma once
// The mesh a walk plays against, read from the simulator's own description, and what the walk
// expects of it: which units should end up with the chosen image.
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <vector>

namespace walk {

struct PlannedUnit {
    QString name;
    QString role;  // "master" or "slave"
    QString device_model;
    QString hardware_version;
    QString ip;
    int qrx_port = 22;
    bool silent = false;  // its management service never answers in this walk

    bool is_main() const { return role == QLatin1String("master"); }
    // The assistant updates model K7 of hardware versions 1.0, 2.0 and 3.0 only.
    bool updatable() const;
    QString address() const { return ip + QLatin1Char(':') + QString::number(qrx_port); }
};

struct MeshPlan {
    QJsonObject description;  // what the simulator is given, silent faults included
    std::vector<PlannedUnit> units;
    QString owner_email;  // the main unit's owner account, which the walk logs in with
    QString password;

    // Every updatable unit that answers; the main unit only when no updatable satellite is
    // silent, since the assistant starts it after all the others have finished.
    bool expected_updated(const PlannedUnit& unit) const;
};

// Reads `path`, marks `silent_units` silent; WalkError on a bad file or an unknown unit name.
MeshPlan load_mesh_plan(const QString& path, const QStringList& silent_units);

}  // namespace walk
