// The run's image is held through one read-only handle. Each way of changing the file while it
// is held, with what the system allows and what the handle then reads: on Windows every change
// is refused (the file is open without write and delete sharing); elsewhere a file renamed over
// the path or removed leaves the handle on the bytes it opened, and a rewrite in place is what
// the uploads' running CRC-32 must catch.
#include <gtest/gtest.h>

#include "qrx_tools/qrxv2/proto/compat/read_only_file.h"
#include "support/temp_dir.h"

#include <QByteArray>
#include <QFile>

#include <filesystem>
#include <functional>

namespace {

bool write_file(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray read_whole(const qrxv2::compat::ReadOnlyFile& held) {
    QByteArray bytes(int(held.size()), '\0');
    const qint64 n = held.read_at(0, bytes.data(), held.size());
    bytes.truncate(int(n));
    return bytes;
}

}  // namespace

TEST(ReadOnlyFile, AChangeWhileHeldIsRefusedOrLeavesTheHandleOnItsBytes) {
#ifdef _WIN32
    constexpr bool windows = true;
#else
    constexpr bool windows = false;
#endif
    const QByteArray original(5000, 'a');
    const QByteArray newer(5000, 'b');
    struct Row {
        const char* name;
        std::function<bool(const QString& path, const QString& beside)> change;  // true: done
        bool handle_reads_newer;  // where the system lets the change happen
    };
    const Row rows[] = {
        {"rewritten in place",
         [&](const QString& path, const QString&) { return write_file(path, newer); }, true},
        {"renamed over",
         [&](const QString& path, const QString& beside) {
             if (!write_file(beside, newer))
                 return false;
             std::error_code error;
             std::filesystem::rename(beside.toStdWString(), path.toStdWString(), error);
             return !error;
         },
         false},
        {"removed", [](const QString& path, const QString&) { return QFile::remove(path); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const QString path = dir.file(QStringLiteral("fw.bin"));
        ASSERT_TRUE(write_file(path, original));
        {
            const qrxv2::compat::ReadOnlyFile held(path);
            EXPECT_EQ(held.size(), original.size());
            const bool changed = row.change(path, dir.file(QStringLiteral("newer.bin")));
            EXPECT_EQ(changed, !windows);
            EXPECT_EQ(read_whole(held), changed && row.handle_reads_newer ? newer : original);
        }
        // Once the handle is closed, the file may be changed again.
        EXPECT_TRUE(write_file(path, newer));
    }
}
