/*
 * Runs the unit simulator as a child process of a test. The constructor writes the mesh
 * description into a temporary folder, start() launches the program on it and blocks until the
 * ready line has arrived, and stop() ends the run and tells whether it ended well. Output passes
 * through read_pending(), which drains the pipes and cuts standard output into whole lines;
 * counting and waiting for lines poll on top of it. started_ marks a run that stop() still has to
 * end, so the destructor can call it after a failed start or an earlier stop.
 */
#include "support/unitsim_process.h"

#include "qrx_tools/qrxv2/proto/qsn/packet.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <stdexcept>

namespace test {

QJsonObject mesh_unit(const QString& name, const QString& role, const QString& device_model,
                      const QString& hardware_version, const QJsonObject& more) {
    QJsonObject unit{{QStringLiteral("name"), name},
                     {QStringLiteral("role"), role},
                     {QStringLiteral("device_model"), device_model},
                     {QStringLiteral("hardware_version"), hardware_version}};
    // A main unit names its owner in its discovery reply, so the simulator wants one.
    if (role == QLatin1String("master"))
        unit.insert(QStringLiteral("owner_email"), QStringLiteral("owner@example.com"));
    // Runs last because insert() replaces a key that is already there: an "owner_email" in `more`
    // beats the default above.
    for (auto it = more.begin(); it != more.end(); ++it) unit.insert(it.key(), it.value());
    return unit;
}

QJsonObject mesh_of(const QList<QJsonObject>& units) {
    QJsonArray array;
    for (const QJsonObject& u : units) array.append(u);
    return QJsonObject{{QStringLiteral("units"), array}};
}

// dir_ is declared before the two paths in the class, so the folder exists when they are derived
// from it.
UnitsimProcess::UnitsimProcess(const QJsonObject& mesh, UnitsimOptions options)
    : options_(std::move(options)),
      mesh_path_(dir_.file(QStringLiteral("mesh.json"))),
      state_dir_(dir_.file(QStringLiteral("state"))) {
    // The file is closed, and so flushed, when the constructor ends, before start() can pass its
    // path on.
    QFile file(mesh_path_);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(mesh).toJson()) < 0) {
        throw std::runtime_error("cannot write " + mesh_path_.toStdString());
    }
}

UnitsimProcess::~UnitsimProcess() {
    stop();
}

void UnitsimProcess::start() {
    QStringList args{QStringLiteral("--mesh"),           mesh_path_,
                     QStringLiteral("--state-dir"),      state_dir_,
                     QStringLiteral("--discovery-port"), QString::number(options_.discovery_port)};
    if (!options_.bind.isEmpty())
        args << QStringLiteral("--bind") << options_.bind;
    if (options_.stop_by == UnitsimStop::input_end)
        args << QStringLiteral("--stop-when-input-ends");
    // Appended last, so that an option repeated here follows the one above; give_new_host_key()
    // counts on this order.
    args += options_.extra_args;
    // A restart reads its own lines (its ready line above all), not the previous run's; stop()
    // has read the previous run's last ones.
    lines_.clear();
    // An unfinished last line would otherwise be joined to the first line of the new run. errors_
    // is kept, so error_output() spans restarts.
    partial_.clear();
    process_.start(QStringLiteral(SARN_UNITSIM_PATH), args);
    // Set before the waits, so that stop() still ends the process when one of them fails.
    started_ = true;
    if (!process_.waitForStarted(options_.ready_timeout_ms)) {
        throw std::runtime_error("cannot start the unit simulator: " +
                                 process_.errorString().toStdString());
    }
    if (!wait_for_line(QString::fromLatin1(READY_LINE), options_.ready_timeout_ms)) {
        // Stopping first also drains the last output into lines_ and errors_, which the message
        // then quotes.
        stop();
        throw std::runtime_error("the unit simulator did not get ready.\nstdout:\n" +
                                 lines_.join(QLatin1Char('\n')).toStdString() + "\nstderr:\n" +
                                 errors_.toStdString());
    }
    static const QRegularExpression listening(QStringLiteral("^discovery listening on .*:(\\d+)$"));
    for (const QString& line : lines_) {
        const auto m = listening.match(line);
        if (m.hasMatch())
            discovery_port_ = quint16(m.captured(1).toUInt());
    }
}

bool UnitsimProcess::stop() {
    if (!started_)
        return false;
    started_ = false;
    // A simulator that has already exited skips the request, and its exit status is still judged
    // below.
    if (process_.state() != QProcess::NotRunning) {
        if (options_.stop_by == UnitsimStop::input_end)
            process_.closeWriteChannel();
        else
            process_.terminate();
        if (!process_.waitForFinished(30000)) {
            process_.kill();
            process_.waitForFinished(30000);
            read_pending();
            return false;
        }
    }
    read_pending();
    return process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
}

void UnitsimProcess::give_new_host_key(const QString& unit_name) {
    stop();
    // The simulator takes its state folder from --state-dir; a later one in extra_args wins.
    QString state = state_dir_;
    const int given = options_.extra_args.lastIndexOf(QStringLiteral("--state-dir"));
    // The last "--state-dir" counts, and only when a value follows it: {"--state-dir", "/a",
    // "--state-dir", "/b"} gives "/b".
    if (given >= 0 && given + 1 < options_.extra_args.size())
        state = options_.extra_args.at(given + 1);
    const QString key = QDir(state).filePath(unit_name + QStringLiteral("/host_key"));
    // A unit that has no stored key yet is no error.
    if (QFile::exists(key) && !QFile::remove(key))
        throw std::runtime_error("cannot remove the host key " + key.toStdString());
    start();
}

void UnitsimProcess::read_pending() {
    // QProcess reads its pipes only in an event loop or a wait: take what the simulator has
    // written so far, though the test waited on something else meanwhile.
    if (process_.state() == QProcess::Running) {
        while (process_.waitForReadyRead(0)) {
        }
    }
    partial_ += process_.readAllStandardOutput();
    errors_ += process_.readAllStandardError();
    int newline;
    // "one\r\ntw" yields the line "one" and leaves "tw" for the next read. Decoding whole lines
    // also keeps a UTF-8 character split between two reads intact.
    while ((newline = partial_.indexOf('\n')) >= 0) {
        // Windows programs end their lines with CR LF.
        const int end = newline > 0 && partial_.at(newline - 1) == '\r' ? newline - 1 : newline;
        lines_.append(QString::fromUtf8(partial_.left(end)));
        partial_.remove(0, newline + 1);
    }
}

UnitsimOptions on_the_discovery_port() {
    UnitsimOptions options;
    options.discovery_port = qrxv2::qsn::LISTEN_PORT;
    options.bind = QStringLiteral("0.0.0.0");
    return options;
}

QStringList UnitsimProcess::output_lines() {
    read_pending();
    return lines_;
}

QString UnitsimProcess::error_output() {
    read_pending();
    return QString::fromUtf8(errors_);
}

int UnitsimProcess::count_lines(const QString& text) {
    read_pending();
    int n = 0;
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    for (const QString& line : lines_) n += line.contains(text) ? 1 : 0;
    return n;
}

bool UnitsimProcess::wait_for_lines(const QString& text, int count, int timeout_ms) {
    const QDeadlineTimer deadline(timeout_ms);
    for (;;) {
        // Counting comes before the state check, so lines printed just before the simulator ended
        // still count.
        if (count_lines(text) >= count)
            return true;
        if (process_.state() == QProcess::NotRunning || deadline.hasExpired())
            return false;
        // Sleeps in slices of 1 to 100 ms: with 250 ms left it waits up to 100, with 40 left up to
        // 40.
        const qint64 wait = qBound<qint64>(1, deadline.remainingTime(), 100);
        process_.waitForReadyRead(int(wait));
    }
}

}  // namespace test
