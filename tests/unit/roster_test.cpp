// The roster file on its own: what it records, how it reads back, and what it keeps that it
// cannot read.
#include "qrx_tools/qrxv2/proto/qrx/roster.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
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

}  // namespace
