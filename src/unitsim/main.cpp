// sarn-k7-unitsim: a simulated Sarn K7 mesh, any number of units described in one JSON file.
//
//   sarn-k7-unitsim --mesh <file.json> [--discovery-port N] [--bind ADDR] [--discovery-bind ADDR]
//                   [--discovery-local-only] [--state-dir DIR] [--stop-when-input-ends]
//
// Every service listens on 127.0.0.1 unless --bind or --discovery-bind names another address:
// the units' password is published, so a wider address lets anyone on the network log in.
// It prints one plain line per event on standard output and, once every service listens, the
// line "sarn-k7-unitsim ready". It stops cleanly on SIGINT or SIGTERM; on Windows on Ctrl-C,
// Ctrl-Break or the closing of its console; with --stop-when-input-ends also at the end of its
// standard input (how a program that started it stops it on every system).
#include "discovery_responder.h"
#include "event_log.h"
#include "mesh_config.h"
#include "qrx_tools/qrxv2/proto/compat/process_hardening.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"
#include "stop_requests.h"
#include "unit_setup.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTimer>
#include <exception>
#include <optional>

namespace {

const char* const READY_LINE = "sarn-k7-unitsim ready";

struct Options {
    QString mesh_path;
    QHostAddress bind_address{QHostAddress::LocalHost};
    std::optional<QHostAddress> discovery_bind_address;  // the bind address when absent
    quint16 discovery_port = qrxv2::qsn::LISTEN_PORT;
    bool discovery_local_only = false;
    QString state_dir;
    bool stop_when_input_ends = false;
};

// A usage error: the message goes to standard error with the usage text.
struct UsageError {
    QString message;
};

Options parse_options(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A simulated Sarn K7 mesh."));
    parser.addHelpOption();
    const QCommandLineOption mesh(QStringLiteral("mesh"), QStringLiteral("The mesh description."),
                                  QStringLiteral("file.json"));
    const QCommandLineOption port(QStringLiteral("discovery-port"),
                                  QStringLiteral("UDP port of the discovery responder (0: any free "
                                                 "port); 20002 by default."),
                                  QStringLiteral("N"));
    const QCommandLineOption bind(QStringLiteral("bind"),
                                  QStringLiteral("Address to listen on; 127.0.0.1 by default. "
                                                 "0.0.0.0 lets anyone on your networks reach "
                                                 "units whose password is published."),
                                  QStringLiteral("ADDR"));
    const QCommandLineOption discovery_bind(
        QStringLiteral("discovery-bind"),
        QStringLiteral("Address of the discovery responder alone; the --bind address by default "
                       "(0.0.0.0 receives broadcasts, 127.0.0.1 does not)."),
        QStringLiteral("ADDR"));
    parser.addOption(discovery_bind);
    const QCommandLineOption local_only(
        QStringLiteral("discovery-local-only"),
        QStringLiteral("Answer only discovery queries sent from this machine (with "
                       "--discovery-bind 0.0.0.0: the broadcasts of a program here are heard, "
                       "no one on the network is answered)."));
    parser.addOption(local_only);
    const QCommandLineOption state(QStringLiteral("state-dir"),
                                   QStringLiteral("Folder for the units' lasting state (host keys, "
                                                  "received images)."),
                                   QStringLiteral("DIR"));
    const QCommandLineOption input_end(
        QStringLiteral("stop-when-input-ends"),
        QStringLiteral("Stop also when standard input ends (its writer closed it)."));
    parser.addOptions({mesh, port, bind, state, input_end});
    parser.process(arguments);  // --help and unknown options end the process here

    Options options;
    options.stop_when_input_ends = parser.isSet(input_end);
    options.discovery_local_only = parser.isSet(local_only);
    if (!parser.isSet(mesh))
        throw UsageError{QStringLiteral("--mesh is required")};
    options.mesh_path = parser.value(mesh);
    if (parser.isSet(port)) {
        bool ok = false;
        const uint n = parser.value(port).toUInt(&ok);
        if (!ok || n > 65535)
            throw UsageError{QStringLiteral("--discovery-port: not a port")};
        options.discovery_port = quint16(n);
    }
    if (parser.isSet(bind)) {
        options.bind_address = QHostAddress(parser.value(bind));
        if (options.bind_address.protocol() != QAbstractSocket::IPv4Protocol) {
            throw UsageError{QStringLiteral("--bind: not an IPv4 address")};
        }
    }
    if (parser.isSet(discovery_bind)) {
        options.discovery_bind_address = QHostAddress(parser.value(discovery_bind));
        if (options.discovery_bind_address->protocol() != QAbstractSocket::IPv4Protocol) {
            throw UsageError{QStringLiteral("--discovery-bind: not an IPv4 address")};
        }
    }
    options.state_dir =
        parser.isSet(state)
            ? parser.value(state)
            : QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
                  .filePath(QStringLiteral("sarn-k7-unitsim/") +
                            QFileInfo(options.mesh_path).completeBaseName());
    return options;
}

// The event loop polls for a stop request, since a signal handler may do nothing but set a flag.
void quit_on_stop_requests(QCoreApplication& app, bool input_end) {
    unitsim::watch_stop_requests(input_end);
    auto* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, &app, [&app] {
        if (unitsim::stop_requested())
            app.quit();
    });
    poll->start(50);
}

int run(QCoreApplication& app) {
    const Options options = parse_options(app.arguments());
    unitsim::MeshConfig mesh = unitsim::load_mesh(options.mesh_path);
    const QDir state_dir(options.state_dir);
    if (!state_dir.mkpath(QStringLiteral("."))) {
        throw std::runtime_error("cannot make the state folder " + options.state_dir.toStdString());
    }
    unitsim::log_event(QStringLiteral("state folder %1").arg(state_dir.absolutePath()));

    unitsim::DiscoveryResponder discovery;
    std::vector<std::unique_ptr<unitsim::UnitServices>> services;

    // The services of each unit start here, one unit at a time: its SSH server and the
    // management service behind it, with the unit's state folder. A service may settle
    // unit.qrx_port (a free port) before the discovery replies are built below, and simulates a
    // reboot with discovery.set_offline_until(unit.name, deadline).
    for (unitsim::UnitSpec& unit : mesh.units) {
        const QString unit_dir = state_dir.filePath(unit.name);
        if (!QDir().mkpath(unit_dir)) {
            throw std::runtime_error("cannot make the state folder " + unit_dir.toStdString());
        }
        auto& unit_services = *services.emplace_back(std::make_unique<unitsim::UnitServices>(
            unitsim::make_service_config(unit, unit_dir, options.bind_address)));
        unit_services.unit().power().on_reboot([&discovery, name = unit.name](auto back_at) {
            discovery.set_offline_until(name, back_at);
        });
        unit_services.listen();
        unit.qrx_port = unit_services.ssh_port();
        unitsim::log_event(
            QStringLiteral("unit %1: %2 %3 %4 at %5, SSH port %6")
                .arg(unit.name, unit.role, unit.device_model, unit.hardware_version, unit.ip)
                .arg(unit.qrx_port));
    }

    const QHostAddress discovery_address =
        options.discovery_bind_address.value_or(options.bind_address);
    discovery.set_noise(mesh.discovery_noise);
    discovery.set_local_only(options.discovery_local_only);
    discovery.start(mesh.units, discovery_address, options.discovery_port);
    unitsim::log_event(QStringLiteral("discovery listening on %1:%2")
                           .arg(discovery_address.toString())
                           .arg(discovery.port()));

    quit_on_stop_requests(app, options.stop_when_input_ends);
    unitsim::log_event(QString::fromLatin1(READY_LINE));
    const int status = app.exec();
    for (auto& unit_services : services) unit_services->close();
    discovery.close();
    unitsim::log_event(QStringLiteral("stopped"));
    unitsim::confirm_stopped();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    qrxv2::compat::harden_process();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("sarn-k7-unitsim"));
    try {
        return run(app);
    } catch (const UsageError& e) {
        unitsim::log_failure(QStringLiteral("sarn-k7-unitsim: ") + e.message);
        unitsim::log_failure(
            QStringLiteral("usage: sarn-k7-unitsim --mesh <file.json> "
                           "[--discovery-port N] [--bind ADDR] [--discovery-bind ADDR] "
                           "[--discovery-local-only] [--state-dir DIR] [--stop-when-input-ends]"));
        return 2;
    } catch (const std::exception& e) {
        unitsim::log_failure(QStringLiteral("sarn-k7-unitsim: ") + QString::fromUtf8(e.what()));
        return 1;
    }
}
