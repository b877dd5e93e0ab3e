// OpenSSL's configuration file can name provider libraries, which libcrypto loads into the
// process that reads it. This test plants one that names a marker library: through OPENSSL_CONF
// and, on Windows, where libcrypto looks for it by itself (the OPENSSLDIR compiled into it),
// whenever that folder can be made (the test's own user may create a drive-less folder, and Wine
// lets anyone write under Program Files). A child that starts libcrypto as the programs do,
// through libssh, loads the marker without the start-up hardening, and no longer with it.
#include "qrx_tools/qrxv2/proto/compat/process_hardening.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

#ifdef _WIN32
const QString MARKER_FILE = QStringLiteral("sarn_marker_module.dll");
#else
const QString MARKER_FILE = QStringLiteral("sarn_marker_module.so");
#endif

// The child: with or without the hardening every program starts with, libssh makes a key, which
// starts libcrypto (and its configuration) as the first SSH session of a program does.
int child(bool hardened) {
    if (hardened)
        qrxv2::compat::harden_process();
    ssh_init();
    ssh_key key = nullptr;
    const int made = ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key);
    ssh_key_free(key);
    ssh_finalize();
    return made == SSH_OK ? 0 : 3;
}

#ifdef _WIN32
// Where Windows takes `folder`, a path that may lack a drive: on the drive of `working_dir`;
// under Wine, a path that starts with "/" is the Linux machine's own (Wine's function says
// which drive shows it).
QString resolved_folder(const QString& folder, const QString& working_dir) {
    using ToDos = LPWSTR(CDECL*)(LPCSTR);
    const auto to_dos = reinterpret_cast<ToDos>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (to_dos && folder.startsWith('/')) {
        if (LPWSTR dos = to_dos(QFile::encodeName(folder).constData())) {
            const QString path = QDir::fromNativeSeparators(QString::fromWCharArray(dos));
            HeapFree(GetProcessHeap(), 0, dos);
            return path;
        }
    }
    const QString drive_root = QFileInfo(working_dir).absoluteDir().rootPath();
    return QDir::cleanPath(QDir(drive_root).absoluteFilePath(folder));
}

// The folder libcrypto reads its configuration from by itself, as compiled in.
QString compiled_in_folder() {
    const QString text = QString::fromUtf8(OpenSSL_version(OPENSSL_DIR));  // OPENSSLDIR: "..."
    const int open = text.indexOf('"');
    const int close = text.lastIndexOf('"');
    return open >= 0 && close > open ? text.mid(open + 1, close - open - 1) : QString();
}
#endif

struct Plant {
    QString folder;  // holds openssl.cnf and the marker library
    QString marker;  // the marker's copy there
    // The file the marker writes when process `pid` loads it.
    QString loaded(qint64 pid) const { return marker + QStringLiteral(".loaded.%1").arg(pid); }
};

// A configuration in `folder` that activates the marker as a provider (and the default one).
bool plant(const QString& folder, Plant& p) {
    p.folder = folder;
    p.marker = QDir(folder).filePath(MARKER_FILE);
    const QString source = QDir(QCoreApplication::applicationDirPath()).filePath(MARKER_FILE);
    if (!QDir().mkpath(folder) || !QFile::copy(source, p.marker))
        return false;
    // Backslashes escape in OpenSSL's configuration syntax: the path with forward slashes.
    const QByteArray config =
        "openssl_conf = init\n"
        "[init]\nproviders = providers\n"
        "[providers]\nmarker = marker\ndefault = default_sect\n"
        "[marker]\nmodule = " +
        p.marker.toUtf8() +
        "\nactivate = 1\n"
        "[default_sect]\nactivate = 1\n";
    QFile f(QDir(folder).filePath(QStringLiteral("openssl.cnf")));
    return f.open(QIODevice::WriteOnly) && f.write(config) == config.size();
}

struct ChildRun {
    qint64 pid = 0;
    int exit_code = -1;
    QString output;
};

ChildRun run_child(bool hardened, const QString& working_dir, const QStringList& environment) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("OPENSSL_CONF"));
    env.remove(QStringLiteral("OPENSSL_MODULES"));
    for (const QString& pair : environment)
        env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(working_dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QCoreApplication::applicationFilePath(),
            {QStringLiteral("--child"),
             hardened ? QStringLiteral("hardened") : QStringLiteral("plain")});
    ChildRun r;
    if (p.waitForStarted(60000))
        r.pid = p.processId();
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        r.output = QStringLiteral("the child did not end in time");
        return r;
    }
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.output = QString::fromLocal8Bit(p.readAll());
    return r;
}

// Without the hardening the marker is loaded (so the plant is real), with it it is not, and
// libssh still works.
void check_plant(const Plant& p, const QString& working_dir, const QStringList& environment) {
    const ChildRun plain = run_child(false, working_dir, environment);
    EXPECT_EQ(plain.exit_code, 0) << plain.output.toStdString();
    EXPECT_TRUE(QFileInfo::exists(p.loaded(plain.pid)))
        << "without the hardening the planted configuration should load the marker: "
        << plain.output.toStdString();
    QFile::remove(p.loaded(plain.pid));
    const ChildRun hardened = run_child(true, working_dir, environment);
    EXPECT_EQ(hardened.exit_code, 0) << hardened.output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(p.loaded(hardened.pid)))
        << "the hardened child loaded the library that the planted configuration names";
    QFile::remove(p.loaded(hardened.pid));
}

}  // namespace

TEST(OpenSslConfiguration, APlantedConfigurationLoadsNoLibrary) {
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    // The file the variable names: a plant of the test's own, wherever the DLL looks by itself.
    Plant named;
    ASSERT_TRUE(plant(QDir(work.path()).filePath(QStringLiteral("named")), named));
    const QStringList variable = {QStringLiteral("OPENSSL_CONF=") +
                                  QDir(named.folder).filePath(QStringLiteral("openssl.cnf"))};
    {
        SCOPED_TRACE("named by OPENSSL_CONF");
        check_plant(named, work.path(), variable);
    }
#ifdef _WIN32
    // The compiled-in folder: a path without a drive is taken on the current drive, so the
    // child runs in the temporary folder and the plant goes on its drive.
    const QString compiled_in = compiled_in_folder();
    ASSERT_FALSE(compiled_in.isEmpty()) << OpenSSL_version(OPENSSL_DIR);
    const QString folder = resolved_folder(compiled_in, work.path());
    // Only what this test makes is removed again: the first folder of the path that was missing.
    QString made = folder;
    while (!QFileInfo::exists(QFileInfo(made).path()) && QFileInfo(made).path() != made)
        made = QFileInfo(made).path();
    const bool existed = QFileInfo::exists(folder);
    // Windows allows no ':' in a file name (NTFS takes what follows for a stream's name): a
    // compiled-in path with one after its drive names no folder that anyone can make, although
    // Wine makes one all the same (where libcrypto never looks).
    const bool can_exist = !folder.mid(2).contains(':');
    Plant p;
    if (existed && QFileInfo::exists(QDir(folder).filePath(QStringLiteral("openssl.cnf")))) {
        std::printf("not planted in the compiled-in folder %s: a configuration is there already\n",
                    qPrintable(folder));
    } else if (!can_exist || !plant(folder, p)) {
        // A folder that cannot be made (a doubled drive, a folder only administrators create)
        // holds no configuration for anyone to plant: OPENSSL_CONF, above, is what is left.
        std::printf("not planted in the compiled-in folder %s: it cannot be made here\n",
                    qPrintable(folder));
        if (can_exist && !existed)
            QDir(made).removeRecursively();
    } else {
        {
            SCOPED_TRACE("planted in the compiled-in folder " + folder.toStdString());
            check_plant(p, work.path(), {});
        }
        // Both at once: the hardened child reads neither file.
        const ChildRun hardened = run_child(true, work.path(), variable);
        EXPECT_EQ(hardened.exit_code, 0) << hardened.output.toStdString();
        EXPECT_FALSE(QFileInfo::exists(p.loaded(hardened.pid)))
            << "the hardened child read the compiled-in folder's configuration";
        EXPECT_FALSE(QFileInfo::exists(named.loaded(hardened.pid)))
            << "the hardened child read the configuration that OPENSSL_CONF names";
        if (existed) {
            QFile::remove(QDir(folder).filePath(QStringLiteral("openssl.cnf")));
            QFile::remove(p.marker);
        } else {
            QDir(made).removeRecursively();
        }
    }
#endif
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0)
        return child(std::strcmp(argv[2], "hardened") == 0);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
