#pragma once
// A simulated mesh in its own process: writes the mesh description into a temporary folder,
// starts sarn-k7-unitsim, waits for its ready line and stops it at the end.
#include "support/temp_dir.h"

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace test {

// One unit of a mesh description, with the keys every unit needs; `more` adds or replaces keys
// ("ip", "qrx_port", "owner_email", "password", "extra", "faults", ...). A main unit's
// "owner_email" is owner@example.com unless `more` gives another.
QJsonObject mesh_unit(const QString& name, const QString& role, const QString& device_model,
                      const QString& hardware_version, const QJsonObject& more = {});
// {"units": [...]}
QJsonObject mesh_of(const QList<QJsonObject>& units);

// How stop() asks the simulator to end: SIGTERM, or the end of its standard input (the pipe
// closed). Windows has no signal that one program can send a console program, so there the
// input's end is the default.
enum class UnitsimStop { signal, input_end };
#ifdef _WIN32
inline constexpr UnitsimStop DEFAULT_UNITSIM_STOP = UnitsimStop::input_end;
#else
inline constexpr UnitsimStop DEFAULT_UNITSIM_STOP = UnitsimStop::signal;
#endif

struct UnitsimOptions {
    // 0 picks a free port (read it back with discovery_port()).
    quint16 discovery_port = 0;
    QString bind = QStringLiteral("127.0.0.1");  // empty: no --bind, the simulator's default
    // Further command-line arguments for the simulator.
    QStringList extra_args;
    // How long start() waits for the ready line; generous, for loaded machines.
    int ready_timeout_ms = 60000;
    UnitsimStop stop_by = DEFAULT_UNITSIM_STOP;
};

// A simulator that answers the real discovery broadcast: the discovery port on every interface
// (a broadcast reaches only a wildcard socket). For tests inside a private network namespace.
UnitsimOptions on_the_discovery_port();

class UnitsimProcess {
public:
    static constexpr const char* READY_LINE = "sarn-k7-unitsim ready";

    explicit UnitsimProcess(const QJsonObject& mesh, UnitsimOptions options = {});
    ~UnitsimProcess();
    UnitsimProcess(const UnitsimProcess&) = delete;
    UnitsimProcess& operator=(const UnitsimProcess&) = delete;

    // Starts the simulator and waits for its ready line; throws std::runtime_error with what the
    // simulator printed when it ends or is not ready in time.
    void start();
    // Asks it to stop (options.stop_by), then waits (kills it when it does not end); safe to
    // call twice. True when it ended by itself with status 0.
    bool stop();
    // Plays a unit that was reset or replaced: stops the simulator, removes the unit's stored
    // host key and starts it again, so the unit comes back with a new key that it keeps. Give
    // the unit a fixed "qrx_port" in the mesh, or it comes back on another port (another entry
    // of the client's store).
    void give_new_host_key(const QString& unit_name);

    quint16 discovery_port() const { return discovery_port_; }
    QString mesh_path() const { return mesh_path_; }
    // The simulator's state folder (one subfolder per unit).
    QString state_dir() const { return state_dir_; }
    // Every standard-output line since the last start.
    QStringList output_lines();
    QString error_output();
    // Waits until `count` lines containing `text` have been printed since the last start; false
    // after the time-out.
    bool wait_for_line(const QString& text, int timeout_ms = 30000) {
        return wait_for_lines(text, 1, timeout_ms);
    }
    bool wait_for_lines(const QString& text, int count, int timeout_ms = 30000);
    // The number of lines so far that contain `text`.
    int count_lines(const QString& text);

private:
    void read_pending();

    TempDir dir_;
    UnitsimOptions options_;
    QString mesh_path_;
    QString state_dir_;
    QProcess process_;
    QByteArray partial_;
    QStringList lines_;
    QByteArray errors_;
    quint16 discovery_port_ = 0;
    bool started_ = false;
};

}  // namespace test
