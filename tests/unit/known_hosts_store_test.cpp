// The known-hosts store: the path the program names, and forgetting one unit's recorded key while
// every other line stays as it was.
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/qrx/known_hosts.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>

#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>
#endif

namespace {

// Ends with a newline, so a name, a space and KEY make one complete line, and counting newlines
// counts entries.
const QByteArray KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGZha2Uta2V5LWZvci10ZXN0cw\n";

// A hashed name as OpenSSH writes it with HashKnownHosts.
QByteArray hashed(const QByteArray& name) {
    // A fixed salt of 20 bytes, the length of a SHA-1 digest, keeps the entry the same on every
    // run. The salt is the HMAC key and the name is the message.
    const QByteArray salt = "0123456789abcdefghij";
    return "|1|" + salt.toBase64() + "|" +
           QMessageAuthenticationCode::hash(name, salt, QCryptographicHash::Sha1).toBase64();
}

QByteArray read_all(const QString& path) {
    QFile f(path);
    // The marker text lets a comparison tell a file that is gone from one that is empty.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

}  // namespace

// Each row writes its own lines in front of the same kept block, forgets one host and port, and
// expects exactly the kept block to remain, byte for byte.
TEST(KnownHostsStore, ForgetRemovesOnlyTheNamedEntry) {
    struct Row {
        const char* name;
        QString host;
        uint16_t port;
        QByteArray removed;  // lines that go
    };
    const QByteArray kept =
        "# a comment naming [127.0.0.1]:10022\n"
        "[127.0.0.1]:10023 " +
        KEY + "[127.0.0.1]:100220 " + KEY + "[127.0.0.10]:10022 " + KEY + "192.168.1.10 " + KEY +
        "\n";
    // Port 22 is recorded under the bare address, other ports as [address]:port. A line that lists
    // several names goes as a whole, along with other.home.arpa, and so does one that starts with
    // a marker.
    const Row rows[] = {
        {"port", "127.0.0.1", 10022, "[127.0.0.1]:10022 " + KEY},
        {"standard port, bare name", "192.168.1.1", 22, "192.168.1.1 " + KEY},
        {"one of several names", "127.0.0.1", 10022, "other.home.arpa,[127.0.0.1]:10022 " + KEY},
        {"hashed name", "127.0.0.1", 10022, hashed("[127.0.0.1]:10022") + " " + KEY},
        {"marker", "127.0.0.1", 10022, "@revoked [127.0.0.1]:10022 " + KEY},
        {"two lines", "127.0.0.1", 10022,
         "[127.0.0.1]:10022 " + KEY + "[127.0.0.1]:10022 ecdsa-sha2-nistp256 AAAA\n"},
    };
    for (const Row& row : rows) {
        test::TempDir dir;
        const QString path = dir.file("known_hosts");
        {
            // The inner block closes the file, so its bytes are on disk before the store opens it.
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(row.removed + kept);
        }
        const qrxv2::KnownHostsStore store(path);
        // forget() returns the number of lines removed: 2 for the row "two lines", 1 for the
        // others.
        EXPECT_EQ(store.forget(row.host, row.port), row.removed.count('\n')) << row.name;
        EXPECT_EQ(read_all(path), kept) << row.name;
        // Checked after the removal, so a rewritten store must not have become readable by the
        // group or by others.
        EXPECT_EQ(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0)
            << row.name;
        // A second call finds no match, reports 0 and must leave the file unchanged.
        EXPECT_EQ(store.forget(row.host, row.port), 0) << row.name << ": forgotten twice";
        EXPECT_EQ(read_all(path), kept) << row.name;
    }
}

TEST(KnownHostsStore, NothingToForgetLeavesNoFile) {
    test::TempDir dir;
    const qrxv2::KnownHostsStore store(dir.file("known_hosts"));
    // Forgetting in a store that does not exist is no error, and must not create the file as a
    // side effect.
    EXPECT_EQ(store.forget("127.0.0.1", 10022), 0);
    EXPECT_FALSE(QFile::exists(store.path()));
}

TEST(KnownHostsStore, ThePathIsTheProgramsToName) {
    // The path is shared by the whole process, so the value found here is put back at the end for
    // the tests that follow. The EXPECT checks do not leave the test when they fail, so the
    // restoring code is still reached.
    const std::optional<QString> before = qrxv2::known_hosts_path_if_set();
    qrxv2::clear_known_hosts_path();
    // Without a named path the default constructor throws rather than picking a place of its own.
    EXPECT_THROW(qrxv2::KnownHostsStore{}, qrxv2::compat::PreconditionError);
    qrxv2::set_known_hosts_path("/somewhere/known_hosts");
    EXPECT_EQ(qrxv2::KnownHostsStore{}.path(), "/somewhere/known_hosts");
    if (before) {
        qrxv2::set_known_hosts_path(*before);
    } else {
        qrxv2::clear_known_hosts_path();
    }
}

#ifndef _WIN32
// As OpenSSH's StrictModes: a store that another user could have written, or a link that could
// point anywhere, is not read or written; the message names the store and why. The file a link
// points at keeps its bytes.
TEST(KnownHostsStore, AStoreOthersCouldChangeIsRefused) {
    // The permissions and the link flag describe the store to build; `reason` is the text that the
    // refusal must contain.
    struct Row {
        const char* name;
        QFileDevice::Permissions folder;
        QFileDevice::Permissions file;
        bool link;
        const char* reason;
    };
    const QFileDevice::Permissions owner_folder =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    const QFileDevice::Permissions owner_file = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // Each row departs from the owner-only setup in one respect, so the reason in the message can
    // only come from that.
    const Row rows[] = {
        {"group may write the folder",
         owner_folder | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadGroup,
         owner_file, false, "is writable by its group"},
        {"anyone may write the folder",
         owner_folder | QFileDevice::WriteOther | QFileDevice::ExeOther | QFileDevice::ReadOther,
         owner_file, false, "is writable by all users"},
        {"group may write the file", owner_folder, owner_file | QFileDevice::WriteGroup, false,
         "is writable by its group"},
        {"the file is a link", owner_folder, owner_file, true, "is a symbolic link"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const QString folder = dir.file("store");
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString path = QDir(folder).filePath("known_hosts");
        // For the link row the real file lies outside the store folder, and only the link carries
        // the store's name.
        const QString written = row.link ? dir.file("elsewhere") : path;
        {
            QFile f(written);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("[127.0.0.1]:10022 " + KEY);
        }
        if (row.link) {
            ASSERT_TRUE(QFile::link(written, path));
        }
        // Permissions are set explicitly once everything is in place, so the process's umask has
        // no influence on a row.
        ASSERT_TRUE(QFile::setPermissions(written, row.file));
        ASSERT_TRUE(QFile::setPermissions(folder, row.folder));
        const qrxv2::KnownHostsStore store(path);
        // Both ways into the store are tried on the same files. The lambdas capture nothing, so
        // they convert to plain function pointers and fit one list.
        for (const auto& [what, use] :
             std::initializer_list<std::pair<const char*, void (*)(const qrxv2::KnownHostsStore&)>>{
                 {"check", [](const qrxv2::KnownHostsStore& s) { s.ensure_exists(); }},
                 {"forget", [](const qrxv2::KnownHostsStore& s) { s.forget("127.0.0.1", 10022); }},
             }) {
            try {
                use(store);
                // Reached only when the call did not throw. An exception of another type leaves
                // the handler below and fails the test too.
                ADD_FAILURE() << what << ": the store was used";
            } catch (const qrxv2::compat::UnsafeStoreError& e) {
                const std::string message = e.what();
                EXPECT_EQ(e.kind(), qrxv2::ErrorKind::unsafe_store);
                EXPECT_NE(message.find(path.toStdString()), std::string::npos) << message;
                EXPECT_NE(message.find(row.reason), std::string::npos) << message;
            }
        }
        // The line is the very one forget() was asked to remove, so its survival shows that the
        // refusal came before any write.
        EXPECT_EQ(read_all(written), "[127.0.0.1]:10022 " + KEY);
        QFile::setPermissions(folder, owner_folder);
    }
}
#else
// The same rule by the access list: a store of the user's own is used; once its list lets
// everyone write it, it is neither read nor written, and the message names the file and who may
// write it.
TEST(KnownHostsStore, AStoreOthersCouldChangeIsRefused) {
    test::TempDir dir;
    const QString path = dir.file("known_hosts");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[127.0.0.1]:10022 " + KEY);
    }
    const qrxv2::KnownHostsStore store(path);
    // Shows that the store is accepted with its original list, so the later refusal is due to the
    // added entry alone.
    EXPECT_NO_THROW(store.ensure_exists());

    // Everyone (S-1-1-0) may write it.
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    PACL old_list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // old_list points into the memory of descriptor. It is not freed by itself, and descriptor has
    // to live until the new list has been built from it.
    ASSERT_EQ(GetNamedSecurityInfoW(native.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &old_list, nullptr, &descriptor),
              DWORD(ERROR_SUCCESS));
    EXPLICIT_ACCESS_W everyone{};
    everyone.grfAccessPermissions = FILE_GENERIC_WRITE;
    // GRANT_ACCESS adds to the rights in the old list, so the user's own access stays.
    everyone.grfAccessMode = GRANT_ACCESS;
    everyone.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    everyone.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    // The trustee field takes a pointer to non-const text, hence a local array instead of the
    // literal.
    wchar_t everyone_name[] = L"Everyone";
    everyone.Trustee.ptstrName = everyone_name;
    PACL open_list = nullptr;
    ASSERT_EQ(SetEntriesInAclW(1, &everyone, old_list, &open_list), DWORD(ERROR_SUCCESS));
    // The result is kept and checked only after both frees, because a failing ASSERT returns from
    // the test at once.
    const DWORD set =
        SetNamedSecurityInfoW(const_cast<wchar_t*>(native.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, open_list, nullptr);
    LocalFree(open_list);
    LocalFree(descriptor);
    ASSERT_EQ(set, DWORD(ERROR_SUCCESS));
    try {
        store.ensure_exists();
        ADD_FAILURE() << "the store was used";
    } catch (const qrxv2::compat::UnsafeStoreError& e) {
        const std::string message = e.what();
        EXPECT_EQ(e.kind(), qrxv2::ErrorKind::unsafe_store);
        EXPECT_NE(message.find(path.toStdString()), std::string::npos) << message;
        EXPECT_NE(message.find("has an access list that lets"), std::string::npos) << message;
    }
    // The user can still read the file, and its bytes must be those written at the start.
    EXPECT_EQ(read_all(path), "[127.0.0.1]:10022 " + KEY);
}
#endif
