// The roster file on its own: what it records, how it reads back, and what it keeps that it
// cannot read.
#include "qrx_tools/qrxv2/proto/qrx/roster.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>

namespace {

const QString OWNER = QStringLiteral("5f4dcc3b5aa765d61d8327deb882cf99");
const QString OTHER = QStringLiteral("0123456789abcdef0123456789abcdef");

// An ed25519 key in known_hosts form whose 32 key bytes are all `fill`.
QByteArray key(char fill) {
    const auto ssh_string = [](const QByteArray& s) {
        QByteArray out(4, 0);
        out[3] = char(s.size());
        return out + s;
    };
    return "ssh-ed25519 " +
           (ssh_string("ssh-ed25519") + ssh_string(QByteArray(32, fill))).toBase64();
}

QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct Store {
    test::TempDir dir;
    qrxv2::KnownHostsStore known_hosts{dir.file(QStringLiteral("store/known_hosts"))};
    qrxv2::Roster roster{known_hosts};
};

TEST(Roster, MeshesReadBackWithWhatWasSeenAndOtherAccountsApart) {
    Store s;
    // Texts a unit reports may hold blanks and line breaks: they stay one field each.
    const qrxv2::RosterSighting main_seen{"10.0.0.1", 22, "K7", "1.0"};
    const qrxv2::RosterSighting hall_seen{"10.0.0.2", 2222, "K7 pro\nx", "2.0"};
    const QString mesh = s.roster.add_mesh(OWNER, key('a'), main_seen);
    s.roster.add_satellite(OWNER, mesh, key('b'), hall_seen);
    s.roster.add_mesh(OTHER, key('c'), {"10.0.9.1", 22, "K7", "3.0"});
    // The same key again keeps its mesh and its first acceptance.
    EXPECT_EQ(s.roster.add_mesh(OWNER, key('a'), {"10.0.0.7", 22, {}, {}}), mesh);

    const QList<qrxv2::RosterMesh> meshes = s.roster.meshes_of(OWNER);
    ASSERT_EQ(meshes.size(), 1);
    EXPECT_EQ(meshes[0].id, qrxv2::KnownHostsStore::fingerprint_of_key(key('a')));
    EXPECT_EQ(meshes[0].main_unit.seen.address, "10.0.0.7");
    EXPECT_EQ(meshes[0].main_unit.seen.model, "K7") << "an empty field keeps its value";
    ASSERT_EQ(meshes[0].satellites.size(), 1);
    const qrxv2::RosterUnit& hall = meshes[0].satellites[0];
    EXPECT_EQ(hall.seen.port, 2222);
    EXPECT_EQ(hall.seen.model, "K7 pro\nx");
    EXPECT_TRUE(hall.first_accepted.isValid());
    EXPECT_FALSE(s.roster.unit_with_key(OWNER, key('c'))) << "another account's unit";
    EXPECT_TRUE(s.roster.unit_with_key(OTHER, key('c')));
    EXPECT_THROW(s.roster.add_satellite(OWNER, QStringLiteral("SHA256:none"), key('d'), {}),
                 qrxv2::compat::PreconditionError);
}

TEST(Roster, ALineItCannotReadIsKeptAndIgnored) {
    Store s;
    s.roster.add_mesh(OWNER, key('a'), {"10.0.0.1", 22, "K7", "1.0"});
    const QByteArray odd = "this line means nothing to the roster\n";
    {
        QFile f(s.roster.path());
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(odd);
    }
    const QString mesh = s.roster.meshes_of(OWNER).value(0).id;
    s.roster.add_satellite(OWNER, mesh, key('b'), {"10.0.0.2", 22, "K7", "2.0"});
    EXPECT_TRUE(read_all(s.roster.path()).contains(odd));
    EXPECT_EQ(s.roster.meshes_of(OWNER).value(0).satellites.size(), 1);
}

TEST(Roster, ForgettingAMainUnitTakesItsMeshWithIt) {
    Store s;
    const QString first = s.roster.add_mesh(OWNER, key('a'), {"10.0.0.1", 22, "K7", "1.0"});
    s.roster.add_satellite(OWNER, first, key('b'), {"10.0.0.2", 22, "K7", "2.0"});
    const QString second = s.roster.add_mesh(OWNER, key('c'), {"10.1.0.1", 22, "K7", "1.0"});
    s.roster.add_satellite(OWNER, second, key('d'), {"10.1.0.2", 22, "K7", "2.0"});
    EXPECT_EQ(s.roster.forget(OWNER, qrxv2::KnownHostsStore::fingerprint_of_key(key('d'))), 1);
    EXPECT_EQ(s.roster.forget(OWNER, first), 2);
    const QList<qrxv2::RosterMesh> left = s.roster.meshes_of(OWNER);
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left[0].id, second);
    EXPECT_TRUE(left[0].satellites.isEmpty());
    EXPECT_EQ(s.roster.forget(OWNER, QStringLiteral("SHA256:nothing")), 0);
}

// An earlier version kept one main unit's key per account in "main_units": where no roster exists
// yet, each becomes its account's first mesh, so a device posing as the main unit after the
// update is new, not trusted on first use. The old file stays as it was; once the roster exists
// it is not read again.
TEST(Roster, AnEarlierVersionsMainUnitsStartTheMeshes) {
    Store s;
    ASSERT_TRUE(QDir().mkpath(s.dir.file(QStringLiteral("store"))));
    const QString old_path = s.dir.file(QStringLiteral("store/main_units"));
    const QByteArray old_text = OWNER.toLatin1() + ' ' + key('a') + " [10.0.0.1]:2222\n" +
                                "not a digest " + key('b') + " 10.0.0.2\n" + OTHER.toLatin1() +
                                ' ' + key('c') + " 10.0.9.1\n" + OWNER.toLatin1() + ' ' + key('d') +
                                " 10.0.0.4\n";
    {
        QFile f(old_path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(old_text);
    }
    QFile::setPermissions(old_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    const QList<qrxv2::RosterMesh> meshes = s.roster.meshes_of(OWNER);
    ASSERT_EQ(meshes.size(), 1) << "one main unit per account, the first line";
    EXPECT_EQ(meshes[0].main_unit.key, key('a'));
    EXPECT_EQ(meshes[0].main_unit.seen.address, "10.0.0.1");
    EXPECT_EQ(meshes[0].main_unit.seen.port, 2222);
    EXPECT_TRUE(meshes[0].main_unit.first_accepted.isValid());
    ASSERT_EQ(s.roster.meshes_of(OTHER).size(), 1);
    EXPECT_EQ(s.roster.meshes_of(OTHER)[0].main_unit.seen.port, 22);
    EXPECT_TRUE(QFile::exists(s.roster.path()));
    EXPECT_EQ(read_all(old_path), old_text);

    // Forgotten from the roster, the main unit stays forgotten.
    EXPECT_EQ(s.roster.forget(OWNER, meshes[0].id), 1);
    EXPECT_TRUE(s.roster.meshes_of(OWNER).isEmpty());
}

#ifndef _WIN32
// The old file decides whom to trust like the roster: one that others could have written is
// refused, named, and nothing of it is taken.
TEST(Roster, AnEarlierMainUnitsFileOthersCouldWriteIsRefused) {
    Store s;
    ASSERT_TRUE(QDir().mkpath(s.dir.file(QStringLiteral("store"))));
    QFile::setPermissions(s.dir.file(QStringLiteral("store")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString old_path = s.dir.file(QStringLiteral("store/main_units"));
    {
        QFile f(old_path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(OWNER.toLatin1() + ' ' + key('a') + " 10.0.0.1\n");
    }
    QFile::setPermissions(old_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::WriteOther | QFileDevice::ReadOther);
    try {
        s.roster.meshes_of(OWNER);
        ADD_FAILURE() << "the file was read";
    } catch (const qrxv2::compat::UnsafeStoreError& e) {
        EXPECT_NE(std::string(e.what()).find(old_path.toStdString()), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(QFile::exists(s.roster.path()));
}
#endif

}  // namespace
