/*
 * Keeps, for each owner, the units accepted so far, grouped into meshes that are named by the
 * fingerprint of their main unit's key, and decides whether a session may go on with the unit it
 * reached. An edit takes roster_mutex(), has load() read every line, changes the list and has
 * save() write the whole file anew; check_trust_file() stands before both reading and writing.
 * Lines that parse() cannot read are carried through unchanged. verify() lets a known key pass at
 * any address, trusts an account's first main unit on first use, and refuses the rest with an
 * error that carries the key. It holds no lock itself, because the methods it calls take the
 * non-recursive mutex one after another.
 */
#include "qrx_tools/qrxv2/proto/qrx/roster.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/compat/process_hardening.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <mutex>

namespace qrxv2 {

namespace {

// load() recognises these two lines by how they begin and drops them, and save() puts them back.
// If the wording changes here, the prefixes in load() must change with it, or the old header would
// be kept as unread lines and pile up.
constexpr const char* HEADER =
    "# Sarn K7 roster: the owner's units by their SSH host keys, one a line:\n"
    "# owner mesh role key-type key address port model hardware-version first-accepted\n";
constexpr const char* MAIN_ROLE = "main";
constexpr const char* SATELLITE_ROLE = "satellite";

// Read, changed and written back by one thread of the process at a time.
std::mutex& roster_mutex() {
    static std::mutex m;
    return m;
}

// 1 to 128 lowercase hex digits. Owners are tested both when read and when recorded, so the first
// field of a written line is one word.
bool is_digest(const QString& owner) {
    if (owner.isEmpty() || owner.size() > 128)
        return false;
    return std::all_of(owner.begin(), owner.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
               (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

// Texts a unit reports (its model, say) may hold blanks or line breaks: each field is one word.
QByteArray field_of(const QString& text) {
    // An empty text becomes "-", because an empty field would leave two blanks in a row and spoil
    // the count of ten. "AB 1" becomes "AB%201".
    return text.isEmpty() ? QByteArray("-") : QUrl::toPercentEncoding(text);
}
QString text_of(const QByteArray& field) {
    return field == "-" ? QString() : QUrl::fromPercentEncoding(field);
}

// One line of the file: the unit it records, or none when it cannot be read (kept as it is).
struct Line {
    // Written back only when `unit` is empty. Units made in memory leave it blank, since save()
    // builds their line from the unit.
    QByteArray raw;
    std::optional<RosterUnit> unit;
};

// All or nothing: one bad field makes the whole line unread, and save() then writes it back as it
// stood instead of losing it.
std::optional<RosterUnit> parse(const QByteArray& raw) {
    const QByteArray trimmed = raw.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith('#'))
        return std::nullopt;
    // Blanks are not folded here, so a doubled blank gives an eleventh, empty field and the line
    // counts as unread.
    const QList<QByteArray> f = trimmed.split(' ');
    if (f.size() != 10)
        return std::nullopt;
    RosterUnit u;
    u.owner = QString::fromLatin1(f[0]);
    u.mesh = QString::fromLatin1(f[1]);
    if (f[2] != MAIN_ROLE && f[2] != SATELLITE_ROLE)
        return std::nullopt;
    u.main_unit = f[2] == MAIN_ROLE;
    u.key = f[3] + ' ' + f[4];
    u.seen.address = text_of(f[5]);
    bool port_ok = false;
    // Read into a wider type so that the range check below sees the true number: 70000 is refused
    // there, although its 16-bit form, 4464, would look valid.
    const uint port = f[6].toUInt(&port_ok);
    u.seen.port = uint16_t(port);
    u.seen.model = text_of(f[7]);
    u.seen.hardware_version = text_of(f[8]);
    u.first_accepted = QDateTime::fromString(QString::fromLatin1(f[9]), Qt::ISODate).toUTC();
    // fingerprint() is computed from the key just joined, so an empty one means the two key fields
    // are no host key.
    if (!is_digest(u.owner) || !port_ok || port == 0 || port > 65535 || u.fingerprint().isEmpty() ||
        !u.mesh.startsWith(QLatin1String("SHA256:")) || !u.first_accepted.isValid())
        return std::nullopt;
    // A mesh's id is its main unit's fingerprint. A main line whose mesh field says otherwise
    // contradicts itself and is not used.
    if (u.main_unit && u.mesh != u.fingerprint())
        return std::nullopt;
    return u;
}

// Writes the ten fields in the order parse() reads them. The key must be in "type base64" form, as
// it is cut at its first blank into fields four and five.
QByteArray line_of(const RosterUnit& u) {
    const int blank = int(u.key.indexOf(' '));
    return u.owner.toLatin1() + ' ' + u.mesh.toLatin1() + ' ' +
           (u.main_unit ? MAIN_ROLE : SATELLITE_ROLE) + ' ' + u.key.left(blank) + ' ' +
           u.key.mid(blank + 1) + ' ' + field_of(u.seen.address) + ' ' +
           QByteArray::number(u.seen.port) + ' ' + field_of(u.seen.model) + ' ' +
           field_of(u.seen.hardware_version) + ' ' +
           u.first_accepted.toUTC().toString(Qt::ISODate).toLatin1() + '\n';
}

std::string unit_text(const QString& host, uint16_t port) {
    return host.toStdString() + " (port " + std::to_string(port) + ")";
}

// An empty text means "not known this time" and keeps the older value. Address and port change
// together, because a port belongs to its address: a sighting without an address does not touch
// the port.
void merge_sighting(RosterSighting& into, const RosterSighting& seen) {
    if (!seen.address.isEmpty()) {
        into.address = seen.address;
        into.port = seen.port;
    }
    if (!seen.model.isEmpty())
        into.model = seen.model;
    if (!seen.hardware_version.isEmpty())
        into.hardware_version = seen.hardware_version;
}

}  // namespace

void check_trust_file(const QString& path, const QString& what) {
    // As OpenSSH's StrictModes: a key another user could have written proves nothing.
    const QString folder = QFileInfo(path).absolutePath();
    // Throws, so the first problem found ends the check. The four-argument arg() fills all places
    // in one pass, so a "%1" inside a path is not taken for a place to fill.
    const auto refuse = [&](const QString& why, const QString& fix) {
        throw compat::UnsafeStoreError(
            QStringLiteral("%1 %2 is neither read nor written: %3. Only you may write it and its "
                           "folder; to make it safe: %4")
                .arg(what, path, why, fix)
                .toStdString());
    };
#ifdef _WIN32
    const QString access_fix = QStringLiteral(
        "remove every other user's write access to it and to its folder (Properties, Security)");
#else
    const QString access_fix = QStringLiteral(
                                   "chmod go-w '%1' '%2' (and, if another user owns "
                                   "either, move it away and let it be made anew)")
                                   .arg(folder, path);
#endif
    if (compat::is_symbolic_link(folder))
        refuse(QStringLiteral("its folder %1 is a symbolic link").arg(folder),
               QStringLiteral("replace the link %1 by a folder of your own").arg(folder));
    if (compat::is_symbolic_link(path))
        refuse(QStringLiteral("it is a symbolic link"),
               QStringLiteral("replace the link by a copy of the file it points to"));
    // The folder counts as much as the file: whoever may write a folder can put another file in
    // place of this one, whatever the file's own permissions are. writable_by_others() gives the
    // reason as text, and an empty text means there is none.
    if (const QString why = compat::writable_by_others(folder); !why.isEmpty())
        refuse(QStringLiteral("its folder %1 %2").arg(folder, why), access_fix);
    if (const QString why = compat::writable_by_others(path); !why.isEmpty())
        refuse(QStringLiteral("the file %1").arg(why), access_fix);
}

namespace {

// Where an earlier version kept the key of each account's main unit, beside the known-hosts
// store: "owner key-type key entry" a line, the entry where the key was pinned ("host" or
// "[host]:port").
constexpr const char* EARLIER_MAIN_UNITS_FILE = "main_units";

RosterSighting sighting_of_entry(const QString& entry) {
    RosterSighting seen;
    if (const auto address = KnownHostsStore::address_of_entry(entry)) {
        seen.address = address->host;
        seen.port = address->port;
    }
    return seen;
}

// The main units an earlier version pinned, as the first mesh of each account: read once, when
// the roster does not exist yet, so that an account keeps its main unit's key across the update
// (and a device posing as it is asked about, not trusted on first use). The old file is guarded
// like the roster and left as it is.
QList<Line> earlier_main_units(const QString& roster_path) {
    const QString path = QDir(QFileInfo(roster_path).absolutePath())
                             .filePath(QLatin1String(EARLIER_MAIN_UNITS_FILE));
    QFile file(path);
    if (!file.exists())
        return {};
    check_trust_file(path, QStringLiteral("The main units' key file"));
    if (!file.open(QIODevice::ReadOnly))
        throw compat::FileError("cannot read " + path.toStdString() + ": " +
                                file.errorString().toStdString());
    // The old lines carry no date, so the file's last change stands in for the time of first
    // acceptance, or the present time when that cannot be read.
    const QDateTime written = QFileInfo(path).lastModified().toUTC();
    QList<Line> lines;
    QStringList owners;
    while (!file.atEnd()) {
        const QList<QByteArray> f = file.readLine().simplified().split(' ');
        if (f.size() < 3)
            continue;
        RosterUnit u;
        u.owner = QString::fromLatin1(f[0]);
        u.key = f[1] + ' ' + f[2];
        u.main_unit = true;
        // Sets the id that parse() demands of a main unit. It is empty when the key is not one,
        // which the test below relies on.
        u.mesh = u.fingerprint();
        u.seen = sighting_of_entry(f.size() > 3 ? QString::fromUtf8(f[3]) : QString());
        u.first_accepted = written.isValid() ? written : QDateTime::currentDateTimeUtc();
        // One main unit per account was all that file could hold; a line it could not have
        // written is passed over.
        if (!is_digest(u.owner) || u.mesh.isEmpty() || owners.contains(u.owner))
            continue;
        // The first usable line of an owner wins; later ones are skipped by the test above.
        owners << u.owner;
        lines.append(Line{{}, u});
    }
    return lines;
}

// Declared ahead because load() saves the units it takes over.
void save(const KnownHostsStore& store, const QString& path, const QList<Line>& lines);

// Every line of the file (a missing file has none, unless an earlier version's main units are
// taken over). The caller holds the lock.
QList<Line> load(const KnownHostsStore& store, const QString& path) {
    check_trust_file(path, QStringLiteral("The roster"));
    QList<Line> lines;
    QFile file(path);
    // Saving makes the roster exist, so the old file is not consulted again. That holds even after
    // the last unit is forgotten, since save() then still writes a file with the header alone.
    // When nothing was taken over, no file is made and the next call looks again.
    if (!file.exists()) {
        lines = earlier_main_units(path);
        if (!lines.isEmpty())
            save(store, path, lines);
        return lines;
    }
    if (!file.open(QIODevice::ReadOnly))
        throw compat::FileError("cannot read " + path.toStdString() + ": " +
                                file.errorString().toStdString());
    while (!file.atEnd()) {
        const QByteArray raw = file.readLine();
        if (raw.startsWith("# Sarn K7 roster") || raw.startsWith("# owner mesh role"))
            continue;  // the header is written anew
        // The raw text is kept beside the parsed unit, so a line that parse() rejects survives the
        // next save().
        lines.append(Line{raw, parse(raw)});
    }
    return lines;
}

// Replaces the whole file with `lines`, so the caller must pass everything load() returned, unread
// lines included, and hold the lock from load() to here.
void save(const KnownHostsStore& store, const QString& path, const QList<Line>& lines) {
    store.ensure_exists();  // the folder, made for its owner alone
    check_trust_file(path, QStringLiteral("The roster"));
    QByteArray text(HEADER);
    for (const Line& l : lines) {
        // A last line without a line end gets one, or the next unit's line would run on from it.
        QByteArray raw = l.unit ? line_of(*l.unit) : l.raw;
        if (!raw.endsWith('\n'))
            raw += '\n';
        text += raw;
    }
    // Written aside and renamed over the file, so a reader never sees half of it.
    QSaveFile out(path);
    // A short write counts as a failure. commit() is then not reached, and the file on disk stays
    // as it was.
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
        throw compat::FileError("cannot write " + path.toStdString() + ": " +
                                out.errorString().toStdString());
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// Run by add_mesh() and add_satellite() before they take the lock, so bad input neither reads nor
// changes the file.
void check_key(const QString& owner, const QByteArray& key) {
    if (!is_digest(owner) || KnownHostsStore::fingerprint_of_key(key).isEmpty())
        throw compat::PreconditionError(
            "no unit to record in the roster: the owner digest or the key is not one");
}

}  // namespace

// The roster lies in the known-hosts store's own folder, so rosters made from stores in one folder
// share one file.
Roster::Roster(const KnownHostsStore& store)
    : store_(store),
      path_(QDir(QFileInfo(store.path()).absolutePath()).filePath(QLatin1String(FILE_NAME))) {}

void Roster::check_safe() const {
    check_trust_file(path_, QStringLiteral("The roster"));
}

// Built in two passes, since a satellite's line may stand before its main unit's. A satellite
// whose mesh has no main line appears in no mesh. The lock covers only the reading; the rest works
// on a private copy.
QList<RosterMesh> Roster::meshes_of(const QString& owner) const {
    QList<Line> lines;
    {
        std::lock_guard lock(roster_mutex());
        lines = load(store_, path_);
    }
    QList<RosterMesh> meshes;
    for (const Line& l : lines) {
        if (l.unit && l.unit->owner == owner && l.unit->main_unit)
            meshes.append(RosterMesh{l.unit->mesh, *l.unit, {}});
    }
    for (const Line& l : lines) {
        if (!l.unit || l.unit->owner != owner || l.unit->main_unit)
            continue;
        for (RosterMesh& m : meshes)
            if (m.id == l.unit->mesh)
                m.satellites.append(*l.unit);
    }
    return meshes;
}

// Reads the file afresh at each call. Satellite lines alone do not make a mesh.
bool Roster::has_mesh(const QString& owner) const {
    return !meshes_of(owner).isEmpty();
}

std::optional<RosterUnit> Roster::unit_with_key(const QString& owner, const QByteArray& key) const {
    // The namespace is spelled out because the member's own name hides the free function.
    return qrxv2::unit_with_key(meshes_of(owner), key);
}

std::optional<RosterUnit> unit_with_key(const QList<RosterMesh>& meshes, const QByteArray& key) {
    for (const RosterMesh& m : meshes) {
        if (m.main_unit.key == key)
            return m.main_unit;
        for (const RosterUnit& s : m.satellites)
            if (s.key == key)
                return s;
    }
    return std::nullopt;
}

// Returns the id of the mesh the key belongs to. A key the owner already has, as main unit or
// satellite, gets no second line: its sighting is updated and its existing mesh's id comes back,
// which for a satellite is not its own fingerprint.
QString Roster::add_mesh(const QString& owner, const QByteArray& key,
                         const RosterSighting& seen) const {
    check_key(owner, key);
    std::lock_guard lock(roster_mutex());
    QList<Line> lines = load(store_, path_);
    for (Line& l : lines) {
        if (l.unit && l.unit->owner == owner && l.unit->key == key) {
            merge_sighting(l.unit->seen, seen);
            save(store_, path_, lines);
            return l.unit->mesh;
        }
    }
    RosterUnit u;
    u.owner = owner;
    u.key = key;
    // Computed from the key, so the key must be set first.
    u.mesh = u.fingerprint();
    u.main_unit = true;
    u.seen = seen;
    u.first_accepted = QDateTime::currentDateTimeUtc();
    lines.append(Line{{}, u});
    save(store_, path_, lines);
    return u.mesh;
}

void Roster::add_satellite(const QString& owner, const QString& mesh, const QByteArray& key,
                           const RosterSighting& seen) const {
    check_key(owner, key);
    std::lock_guard lock(roster_mutex());
    QList<Line> lines = load(store_, path_);
    bool mesh_known = false;
    for (Line& l : lines) {
        if (!l.unit || l.unit->owner != owner)
            continue;
        // Comes before the mesh test, so a unit already recorded keeps its mesh and role, even
        // when another mesh was named.
        if (l.unit->key == key) {
            merge_sighting(l.unit->seen, seen);
            save(store_, path_, lines);
            return;
        }
        // Only a main unit's line proves that a mesh exists; another satellite with the same mesh
        // id does not.
        mesh_known = mesh_known || (l.unit->main_unit && l.unit->mesh == mesh);
    }
    // Thrown before anything is saved, so the roster is unchanged.
    if (!mesh_known)
        throw compat::PreconditionError("the account has no mesh " + mesh.toStdString() +
                                        " to add a satellite to");
    RosterUnit u;
    u.owner = owner;
    u.mesh = mesh;
    u.key = key;
    u.seen = seen;
    u.first_accepted = QDateTime::currentDateTimeUtc();
    lines.append(Line{{}, u});
    save(store_, path_, lines);
}

// Updates where and as what a recorded unit was last seen. A key the owner does not have is passed
// over without an error and is not added.
void Roster::saw(const QString& owner, const QByteArray& key, const RosterSighting& seen) const {
    std::lock_guard lock(roster_mutex());
    QList<Line> lines = load(store_, path_);
    for (Line& l : lines) {
        if (l.unit && l.unit->owner == owner && l.unit->key == key) {
            // A copy, because the merge changes the line in place. The comparison spares a rewrite
            // of the file when a session brings nothing new.
            const RosterSighting before = l.unit->seen;
            merge_sighting(l.unit->seen, seen);
            const RosterSighting& now = l.unit->seen;
            if (now.address != before.address || now.port != before.port ||
                now.model != before.model || now.hardware_version != before.hardware_version)
                save(store_, path_, lines);
            return;
        }
    }
}

// Forgetting a main unit takes its whole mesh along, forgetting a satellite only that unit. With
// main unit F1 and satellites F2 and F3, forgetting F1 returns 3 and forgetting F2 returns 1.
int Roster::forget(const QString& owner, const QString& fingerprint) const {
    std::lock_guard lock(roster_mutex());
    QList<Line> lines = load(store_, path_);
    // Found in a full pass before any line is removed, since satellites may stand before their
    // main unit. It stays empty when the fingerprint is no main unit's, and the mesh test below is
    // then off.
    QString mesh_gone;
    for (const Line& l : lines)
        if (l.unit && l.unit->owner == owner && l.unit->main_unit &&
            l.unit->fingerprint() == fingerprint)
            mesh_gone = l.unit->mesh;
    // Other owners' units and unread lines never match, so they stay in the file.
    const auto gone = [&](const Line& l) {
        return l.unit && l.unit->owner == owner &&
               (l.unit->fingerprint() == fingerprint ||
                (!mesh_gone.isEmpty() && l.unit->mesh == mesh_gone));
    };
    const int before = int(lines.size());
    lines.erase(std::remove_if(lines.begin(), lines.end(), gone), lines.end());
    const int removed = before - int(lines.size());
    if (removed > 0)
        save(store_, path_, lines);
    return removed;
}

// Call it after the key exchange and before any login: it returns when the unit may be used and
// throws otherwise.
void Roster::verify(ssh_session session, const QString& host, uint16_t port, const QString& owner,
                    Role role) const {
    const QByteArray presented = KnownHostsStore::presented_key_of(session);
    // Stopped here because an empty key would match no unit and could not be offered for
    // acceptance.
    if (presented.isEmpty())
        throw compat::SSHError("cannot read the host key of " + unit_text(host, port));
    if (unit_with_key(owner, presented)) {
        // The account's unit itself: at a new address (DHCP moved it) the address is pinned for
        // its key, also over a key an earlier device left there.
        try {
            store_.verify(session, host, port);
        } catch (const compat::HostKeyError& e) {
            compat::HostKeyChange change = e.change();
            change.new_key = presented.toStdString();
            // Without an owner named, replace_key() changes only the address's entry and starts no
            // mesh, so the unit keeps its place in the roster.
            change.main_unit_owner.clear();
            store_.replace_key(change);
        }
        // The empty model and hardware version leave the recorded ones as they are.
        saw(owner, presented, RosterSighting{host, port, {}, {}});
        return;
    }
    // Once the account has a mesh, a further main unit with an unknown key goes to the refusal
    // below; an unknown satellite goes there in any case.
    if (role == Role::main_unit && !has_mesh(owner)) {
        // The account's first main unit is trusted on first use, as the known-hosts store
        // trusts a first key; it starts the account's first mesh.
        try {
            store_.verify(session, host, port);
        } catch (compat::HostKeyError& e) {
            // The store holds another key for this address. The error is thrown anew with the
            // owner added to a copy of the change, so that accepting it through replace_key() also
            // starts the mesh.
            compat::HostKeyChange change = e.change();
            change.main_unit_owner = owner.toStdString();
            throw compat::HostKeyError(e.what(), std::move(change));
        }
        // Reached only after the store accepted or recorded the key, so a refused key starts no
        // mesh.
        add_mesh(owner, presented, RosterSighting{host, port, {}, {}});
        return;
    }
    // Nothing is recorded for this unit, neither in the store nor in the roster. The error carries
    // the whole key along with its fingerprint, so the caller has what add_mesh() or
    // add_satellite() needs.
    compat::NewUnitKey unit;
    unit.host = host.toStdString();
    unit.port = port;
    unit.main_unit = role == Role::main_unit;
    unit.key = presented.toStdString();
    unit.fingerprint = KnownHostsStore::fingerprint_of_key(presented).toStdString();
    const std::string message =
        std::string(unit.main_unit ? "The main unit at " : "The unit at ") + unit_text(host, port) +
        " shows the host key " + unit.fingerprint +
        ", which is not in this account's roster: it gets no password until it is accepted";
    throw compat::NotAcceptedError(message, std::move(unit));
}

// Makes one key exchange without a login and returns the key shown, or an empty one with the
// reason in `why`, which may be null. The key is not compared with the store or the roster.
QByteArray Roster::key_shown_by(const QString& host, uint16_t port, double timeout_seconds,
                                QString* why) {
    ssh_session s = ssh_new();
    if (!s) {
        if (why)
            *why = QStringLiteral("no SSH session could be made");
        return {};
    }
    const QByteArray h = host.toUtf8();
    const unsigned int p = port;
    const bool no_config = false;
    const double t = std::max(0.0, timeout_seconds);
    // Split into whole seconds and microseconds for libssh: 0.25 gives 0 and 250000. A timeout of
    // zero or less becomes 1 microsecond, so the two parts are not both zero.
    const long whole = long(std::floor(t));
    long usec = std::lround((t - double(whole)) * 1e6);
    if (whole == 0 && usec == 0)
        usec = 1;
    QByteArray shown;
    // Reading the user's SSH configuration is turned off before host and port are set, so the key
    // comes from exactly the address asked for.
    if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no_config) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_HOST, h.constData()) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_PORT, &p) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &whole) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec) == SSH_OK) {
        if (ssh_connect(s) == SSH_OK) {
            shown = KnownHostsStore::presented_key_of(s);
            ssh_disconnect(s);
        } else if (why) {
            *why = QString::fromUtf8(ssh_get_error(s));
        }
    }
    // Fills in a reason only when `why` is still empty, which keeps libssh's more exact text from
    // a failed connection. Pass an empty string, or what it held before stays.
    if (shown.isEmpty() && why && why->isEmpty())
        *why = QStringLiteral("the unit showed no host key");
    // Freed last, since the error text read above belongs to the session; `why` holds its own copy
    // by now.
    ssh_free(s);
    return shown;
}

}  // namespace qrxv2
