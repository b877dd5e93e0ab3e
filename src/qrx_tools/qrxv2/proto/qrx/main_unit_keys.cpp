/*
 * Ties an owner digest to the one host key its main unit is known by, in a small text file, and
 * holds live SSH sessions to that tie. verify() compares the key a session presents with the bound
 * one, refuses a different key, and otherwise has the known-hosts store check or re-pin the
 * address before bind() records key and entry. bind() and forget() read the whole file, change the
 * list and write it back under one process-wide mutex. That mutex is not recursive, so a method
 * holding it must not call another that takes it.
 */
#include "qrx_tools/qrxv2/proto/qrx/main_unit_keys.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <cmath>
#include <mutex>

namespace qrxv2 {

namespace {

constexpr const char* FILE_NAME = "main_units";

// A function-local static is built once, on first use, even when several threads arrive together.
// It orders the threads of this process only.
std::mutex& file_mutex() {
    static std::mutex m;
    return m;
}

// Accepts 1 to 128 lowercase hex digits: "a1f0" passes, "A1F0" and an empty text do not. Such a
// digest holds no blank or line break, so it is a sound first field of a line.
bool is_digest(const QString& owner) {
    if (owner.isEmpty() || owner.size() > 128)
        return false;
    for (const QChar c : owner) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

}  // namespace

MainUnitKeys::MainUnitKeys(const KnownHostsStore& store)
    : store_(store),
      path_(QDir(QFileInfo(store.path()).absolutePath()).filePath(QLatin1String(FILE_NAME))) {}

namespace {

struct Line {
    QByteArray owner;
    MainUnitKeys::Binding binding;
};

// Every binding line of the file; a missing file holds none. The caller holds the lock.
QList<Line> read_lines(const QString& path) {
    QList<Line> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    while (!file.atEnd()) {
        // simplified() drops the line end and folds runs of blanks, so split() gives no empty
        // fields between words. "ab12 ssh-ed25519 AAAA [h]:2222" gives four fields; the second and
        // third are joined again as the key.
        const QList<QByteArray> fields = file.readLine().simplified().split(' ');
        // A blank line splits into one empty field and is passed over here too. Only lines that
        // reach the list are written back by write_lines().
        if (fields.size() < 3 || fields[0].startsWith('#'))
            continue;
        // The fourth field is optional: a line of three fields gives a binding with an empty
        // entry.
        lines.append(Line{fields[0],
                          {fields[1] + ' ' + fields[2],
                           fields.size() > 3 ? QString::fromUtf8(fields[3]) : QString()}});
    }
    return lines;
}

void write_lines(const QString& path, const QList<Line>& lines) {
    QByteArray text;
    for (const Line& l : lines)
        text += l.owner + ' ' + l.binding.key + ' ' + l.binding.entry.toUtf8() + '\n';
    // QSaveFile writes to a temporary file and renames it on commit(), so a failed or short write
    // leaves the old file in place.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit()) {
        throw compat::FileError("cannot write " + path.toStdString() + ": " +
                                out.errorString().toStdString());
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

}  // namespace

// The first line of the owner wins; bind() leaves one line per owner. The binding is returned by
// value, so it stays valid after the lock is released.
std::optional<MainUnitKeys::Binding> MainUnitKeys::binding_of(const QString& owner) const {
    std::lock_guard lock(file_mutex());
    for (const Line& l : read_lines(path_)) {
        if (l.owner == owner.toLatin1())
            return l.binding;
    }
    return std::nullopt;
}

std::optional<QByteArray> MainUnitKeys::key_of(const QString& owner) const {
    const std::optional<Binding> b = binding_of(owner);
    return b ? std::optional<QByteArray>(b->key) : std::nullopt;
}

void MainUnitKeys::bind(const QString& owner, const QByteArray& key, const QString& host,
                        uint16_t port) const {
    const QString entry = KnownHostsStore::entry_name(host, port);
    // Checked before the file is touched. A blank in the entry would split it into further fields
    // when read back, and a line break would start a line of its own.
    if (!is_digest(owner) || KnownHostsStore::fingerprint_of_key(key).isEmpty() ||
        entry.isEmpty() || entry.contains(QLatin1Char(' ')) || entry.contains(QLatin1Char('\n'))) {
        throw compat::PreconditionError(
            "no main unit key to bind: the owner digest, the key or "
            "the address is not one");
    }
    std::lock_guard lock(file_mutex());
    QList<Line> lines = read_lines(path_);
    // Dropping the owner's lines before appending leaves exactly one, at the end of the file.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const Line& l) { return l.owner == owner.toLatin1(); }),
                lines.end());
    lines.append(Line{owner.toLatin1(), {key, entry}});
    write_lines(path_, lines);
}

int MainUnitKeys::forget(const QString& entry, const QList<QByteArray>& keys) const {
    std::lock_guard lock(file_mutex());
    QList<Line> lines = read_lines(path_);
    // Either match is enough: a binding last pinned at the given entry goes even when `keys` is
    // empty, and one with a listed key goes wherever it was pinned.
    const auto gone = [&](const Line& l) {
        return l.binding.entry == entry || keys.contains(l.binding.key);
    };
    const int before = int(lines.size());
    lines.erase(std::remove_if(lines.begin(), lines.end(), gone), lines.end());
    const int removed = before - int(lines.size());
    // Without a match nothing is written, so the call does not create a file.
    if (removed > 0)
        write_lines(path_, lines);
    return removed;
}

void MainUnitKeys::verify(ssh_session session, const QString& host, uint16_t port,
                          const QString& owner) const {
    const QByteArray presented = KnownHostsStore::presented_key_of(session);
    const std::optional<Binding> binding = binding_of(owner);
    const std::optional<QByteArray> bound =
        binding ? std::optional<QByteArray>(binding->key) : std::nullopt;
    // A key that cannot be read arrives here empty and differs from any bound key, so it is
    // refused as well; its empty fingerprint shows as "unknown key" in the message.
    if (bound && presented != *bound) {
        compat::HostKeyChange change;
        change.host = host.toStdString();
        change.port = port;
        change.recorded_fingerprint = KnownHostsStore::fingerprint_of_key(*bound).toStdString();
        change.new_fingerprint = KnownHostsStore::fingerprint_of_key(presented).toStdString();
        change.new_key = presented.toStdString();
        change.main_unit_owner = owner.toStdString();
        change.main_unit_recorded_at = binding->entry.toStdString();
        const auto or_unknown = [](const std::string& f) {
            return f.empty() ? std::string("unknown key") : f;
        };
        const std::string message =
            "Host key of the main unit at " + host.toStdString() + " (port " +
            std::to_string(port) + ") is not the one recorded for this account's main unit at " +
            binding->entry.toStdString() + " (" + "recorded " +
            or_unknown(change.recorded_fingerprint) + ", now " +
            or_unknown(change.new_fingerprint) +
            "): the unit was reset or replaced, or another device is posing as it; the "
            "connection is refused";
        throw compat::HostKeyError(message, std::move(change));
    }
    if (bound) {
        // The account's main unit itself: at a new address (DHCP moved it) the address is
        // pinned for its key, also over a key an earlier device left there.
        try {
            // The presented key already equals the bound one, so a refusal by the store concerns
            // only what is recorded for this address and is overruled below.
            store_.verify(session, host, port);
        } catch (const compat::HostKeyError& e) {
            compat::HostKeyChange change = e.change();
            change.new_key = presented.toStdString();
            // With no owner named, replace_key() changes the address's entry and starts no mesh.
            change.main_unit_owner.clear();
            store_.replace_key(change);
        }
        // Runs even when the address is unchanged, and moves the binding's entry to the present
        // one. bind() takes the mutex itself; binding_of() has released it by now.
        bind(owner, presented, host, port);
        return;
    }
    store_.verify(session, host, port);  // a first key is pinned; a changed one is refused
    // Reached only when the store did not throw, so a refused key is never bound. An owner that is
    // no digest gets the store's check alone.
    if (is_digest(owner) && !presented.isEmpty())
        bind(owner, presented, host, port);
}

bool MainUnitKeys::shows_bound_key(const QString& owner, const QString& host, uint16_t port,
                                   double timeout_seconds) const {
    const std::optional<QByteArray> bound = key_of(owner);
    if (!bound)
        return false;
    ssh_session s = ssh_new();
    if (!s)
        return false;
    const QByteArray h = host.toUtf8();
    const unsigned int p = port;
    const bool no_config = false;
    // libssh takes whole seconds and microseconds apart: 2.5 gives 2 and 500000. Zero or a
    // negative timeout becomes 1 microsecond, so the two parts are not both zero.
    const long whole = long(std::floor(std::max(0.0, timeout_seconds)));
    long usec = std::lround((std::max(0.0, timeout_seconds) - double(whole)) * 1e6);
    if (whole == 0 && usec == 0)
        usec = 1;
    bool shows = false;
    // The user's SSH configuration is switched off first, so it cannot alter the host or port set
    // here. The first option that fails ends the chain, and no connection is tried.
    if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no_config) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_HOST, h.constData()) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_PORT, &p) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &whole) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec) == SSH_OK) {
        store_.attach(s);
        if (ssh_connect(s) == SSH_OK) {
            // ssh_connect() returns after the key exchange, so the key can be read without any
            // login.
            shows = KnownHostsStore::presented_key_of(s) == *bound;
            ssh_disconnect(s);
        }
    }
    ssh_free(s);
    return shows;
}

}  // namespace qrxv2
