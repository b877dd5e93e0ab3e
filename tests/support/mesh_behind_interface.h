#pragma once
// A computer on two networks, inside the test's own private network namespace: the simulated
// mesh sits behind mesh0 (in a namespace of its own, joined by the veth pair mesh0/mesh1), and
// the default route leads to wan0, where nothing answers. A broadcast along the default route
// alone finds nothing there; one on mesh0's own broadcast address reaches every unit.
#include "support/temp_dir.h"

#include <QJsonObject>
#include <QProcess>
#include <QString>

namespace test {

class MeshBehindInterface {
public:
    // The address of every unit of the mesh (each unit listens on its own SSH port there).
    static inline const QString MESH_ADDRESS = QStringLiteral("10.77.0.2");
    static inline const QString MESH_INTERFACE = QStringLiteral("mesh0");
    static inline const QString OTHER_INTERFACE = QStringLiteral("wan0");

    MeshBehindInterface() = default;
    ~MeshBehindInterface();
    MeshBehindInterface(const MeshBehindInterface&) = delete;
    MeshBehindInterface& operator=(const MeshBehindInterface&) = delete;

    // Makes the two interfaces and starts the simulator with `mesh` behind mesh0; its units'
    // "ip" should be MESH_ADDRESS; `extra_args` go to the simulator. Returns what went wrong,
    // or an empty string once the simulator is ready.
    QString start(const QJsonObject& mesh, const QStringList& extra_args = {});
    // The simulator's state folder (one folder per unit).
    QString state_dir() const { return dir_.file(QStringLiteral("state")); }
    // Everything the simulator has written so far.
    QString output();

private:
    // Reads the simulator's output until it holds `line`; false after the time-out.
    bool read_until(const char* line, int timeout_ms);

    TempDir dir_;
    QProcess sim_;
    QByteArray log_;
};

}  // namespace test
