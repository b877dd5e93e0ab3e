// What the updater leaves behind: a report file named with --output is the only file it writes
// (a symbolic link there is replaced, its target left alone), once a run is over no copy of the
// password is left in its memory (a core dump of the ended run holds none), and a planted OpenSSL
// configuration is never read.
#include "cli_program.h"

#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/unitsim_process.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace {

using test::checked_report;
using test::error_kind;
using test::FIRST_SSH_PORT;
using test::OWNER;
using test::PASSWORD;
using test::Program;
using test::run_program;

QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

}  // namespace

#ifndef _WIN32
// A link planted at the report's path, pointing into another folder: the report replaces the
// link, and the file it pointed at keeps its bytes.
TEST(CliOutput, ASymbolicLinkAtTheReportPathIsReplacedNotFollowed) {
    test::TempDir dir;
    ASSERT_TRUE(QDir().mkpath(dir.file("elsewhere")));
    const QString target = dir.file("elsewhere/precious.txt");
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep me\n");
    }
    const QString report = dir.file("report.json");
    ASSERT_TRUE(QFile::link(target, report));
    const Program r =
        run_program({"scan", "--json", "--timeout", "0.2", "-o", report}, {}, dir.file("d"));
    EXPECT_EQ(r.exit_code, 4) << r.err.toStdString();
    EXPECT_EQ(read_all(target), "keep me\n");
    EXPECT_FALSE(QFileInfo(report).isSymLink());
    EXPECT_EQ(error_kind(checked_report(read_all(report))), "no_main_unit");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 1)
        << "nothing written aside is left";
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A whole update under gdb, stopped in exit() once main has returned: a core dump taken there
// holds the password neither as UTF-8 (standard input, libssh) nor as UTF-16 (Qt's strings).
// (Not in the sanitizer builds: their shadow memory would make the dump enormous.)
TEST(CliRun, LeavesNoPasswordInMemoryAndReadsNoOpenSslConfiguration) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    const QString gdb = QStandardPaths::findExecutable(QStringLiteral("gdb"));
    if (gdb.isEmpty())
        GTEST_SKIP() << "no gdb here to take the core dump";
    test::UnitsimProcess mesh(
        test::mesh_of({test::mesh_unit(QStringLiteral("main"), QStringLiteral("master"),
                                       QStringLiteral("K7"), QStringLiteral("1.0"),
                                       {{"ip", "127.0.0.1"},
                                        {"qrx_port", FIRST_SSH_PORT},
                                        {"owner_email", OWNER},
                                        {"password", PASSWORD},
                                        {"reboot_seconds", 1}})}),
        test::on_the_discovery_port());
    mesh.start();
    test::TempDir dir;
    const QString image = dir.file("firmware.bin");
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(test::image_bytes(3000));
    }
    const QString input = dir.file("password.txt");
    {
        QFile f(input);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(PASSWORD.toUtf8() + "\n");
    }
    // The same run shows that the updater reads no OpenSSL configuration: one that OPENSSL_CONF
    // names, naming a library that says when it is loaded, stays unread.
    const QString marker = dir.file("sarn_marker_module.so");
    ASSERT_TRUE(QFile::copy(
        QStringLiteral(SARN_BINARY_DIR "/tests/hardening/sarn_marker_module.so"), marker));
    {
        QFile f(dir.file("openssl.cnf"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(
            "openssl_conf = init\n[init]\nproviders = providers\n"
            "[providers]\nmarker = marker\ndefault = default_sect\n"
            "[marker]\nmodule = " +
            marker.toUtf8() + "\nactivate = 1\n[default_sect]\nactivate = 1\n");
    }
    const QString core = dir.file("core");
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.file("data"));
    env.insert(QStringLiteral("OPENSSL_CONF"), dir.file("openssl.cnf"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    // gdb's run takes the arguments and the redirections as a shell would: paths quoted.
    const QString run = QStringLiteral(
                            "run update '%1' --email %2 --password-stdin --json --wait-reboot 0 "
                            "<'%3' >'%4' 2>&1")
                            .arg(image, OWNER, input, dir.file("run.log"));
    p.start(gdb,
            {"-batch", "-nx", "-q", "-ex", "set debuginfod enabled off", "-ex",
             "set breakpoint pending on", "-ex", "break exit", "-ex", run, "-ex",
             QStringLiteral("gcore %1").arg(core), "-ex", "kill", QStringLiteral(SARN_CLI_PATH)});
    ASSERT_TRUE(p.waitForFinished(120000)) << "gdb did not end in time";
    const QByteArray log = p.readAll() + read_all(dir.file("run.log"));
    if (!QFileInfo::exists(core) && log.contains("ptrace"))
        GTEST_SKIP() << "gdb may not trace here: " << log.toStdString();
    ASSERT_TRUE(QFileInfo(core).size() > 0) << log.toStdString();
    EXPECT_TRUE(log.contains("\"outcome\": \"updated\"") || log.contains("\"outcome\":\"updated\""))
        << "the password was used: " << log.toStdString();
    EXPECT_TRUE(QDir(dir.path()).entryList({"sarn_marker_module.so.loaded.*"}).isEmpty())
        << "the planted configuration was read";
    const QByteArray memory = read_all(core);
    const QByteArray utf16(reinterpret_cast<const char*>(PASSWORD.utf16()), PASSWORD.size() * 2);
    EXPECT_FALSE(memory.contains(PASSWORD.toUtf8())) << "UTF-8 copy in the dump";
    EXPECT_FALSE(memory.contains(utf16)) << "UTF-16 copy in the dump";
    QFile::remove(core);
}
#endif
#endif
