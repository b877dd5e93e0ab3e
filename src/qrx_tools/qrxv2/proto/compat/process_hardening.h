#pragma once
// What every program of this project does first, and what it does while it holds a secret: the
// platform calls behind them live in this file pair alone.
#include <QString>

namespace qrxv2::compat {

// The first call in every main(), before any library starts: OpenSSL reads no configuration
// file (neither the compiled-in one nor OPENSSL_CONF), so no provider or engine library outside
// the program's folder is ever loaded; on Windows, DLLs are looked for only in the program's
// own folder and in System32.
void harden_process();

// While one exists, the process leaves no core dump (Linux: not dumpable, core size 0) and no
// error report with its memory (Windows: no fault dialog, no heap in a WER dump). The previous
// settings come back when the last one ends. Nesting and threads are fine.
class NoCoreDumps {
public:
    NoCoreDumps();
    ~NoCoreDumps();
    NoCoreDumps(const NoCoreDumps&) = delete;
    NoCoreDumps& operator=(const NoCoreDumps&) = delete;
};

// Whether `path` is itself a symbolic link (or, on Windows, a reparse point); the link is not
// followed. False when nothing is there.
bool is_symbolic_link(const QString& path);

// Why other users could change the file or folder at `path`: empty when only its owner (or the
// system) can, else a short reason such as "is writable by its group". On Windows every
// allowed entry of its access list that grants write access to another account is named.
QString writable_by_others(const QString& path);

// Moves the file `from` onto the path `to` in one step, replacing whatever is at `to` (a symbolic
// link there is replaced itself, never followed). Both must be on one volume. Empty on success,
// else the system's reason.
QString replace_file(const QString& from, const QString& to);

// Overwrites `size` bytes at `data` in a way the compiler keeps.
void wipe_memory(void* data, size_t size);
// Overwrites the characters of `text` in the buffer it shares with every copy made of it (so the
// copies read as NULs from then on), then empties `text`. Only once no copy is used any more.
void wipe_string(QString& text);

}  // namespace qrxv2::compat
