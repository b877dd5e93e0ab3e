// The transaction base: byte and file input/output, checksums, and the open/finalize rules.
#include "qrx_tools/qrxv2/proto/common/crc32.h"
#include "qrx_tools/qrxv2/proto/common/transaction.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/error/errors.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"
#include "qrx_tools/qrxv2/proto/qrx/packet.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"
#include "support/namespace_rerun.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <QFile>

#include <string>

using namespace qrxv2;

namespace {

// Exercises a Transaction on its own, with no connection behind it. Input is opened from bytes or
// a file, copied chunk by chunk into a packet's payload by prepare_payload, and closed by
// finalize_input. Output takes the reverse path through dump_payload into memory or a file. The
// fixture supplies a temporary directory, one transaction and one packet, which the tests reuse
// from step to step, so an input or output must be finalized before the next one opens.
class TransactionBase : public ::testing::Test {
protected:
    QString write_file(const QString& name, const QByteArray& data) {
        const QString path = dir.file(name);
        QFile f(path);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        // The QFile closes as it leaves scope, so the data is on file before the caller uses the
        // path.
        return path;
    }
    static QByteArray read_file(const QString& path) {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }
    // Declared before the transaction, so the directory is removed only after the transaction is
    // destroyed.
    test::TempDir dir;
    Transaction t{1};
    QSNPacket pkt;
};

}  // namespace

TEST_F(TransactionBase, ByteInputAndOutput) {
    // An empty byte array is an open input of size 0. It finalizes to an empty array, whereas
    // finalizing with nothing open gives nullopt.
    t.open_input(QByteArray(), std::nullopt);
    EXPECT_EQ(t.insize(), 0);
    EXPECT_EQ(t.calc_input_checksum(), 0u);
    EXPECT_EQ(t.finalize_input(), QByteArray());

    t.open_input(QByteArray("0123456789"), std::nullopt);
    t.prepare_payload(pkt, 3, 4);
    EXPECT_EQ(pkt.payload().sub(0, 4).tobytes(), QByteArray("3456"));
    // Only 2 of the 4 bytes exist from offset 8. The failure leaves the input open, and the next
    // line still gets all ten bytes back.
    EXPECT_THROW(t.prepare_payload(pkt, 8, 4), std::runtime_error);  // "size mismatched"
    EXPECT_EQ(t.finalize_input(), QByteArray("0123456789"));
    EXPECT_EQ(t.finalize_input(), std::nullopt);  // nothing open: nothing, no change

    // Byte output appends in call order, whatever the start.
    t.open_output(std::nullopt);
    for (const auto& [start, text] : {std::pair{500, "a"}, {0, "b"}, {1000, "c"}}) {
        pkt.payload().write(0, 1, QByteArray(text));
        t.dump_payload(pkt, start, 1);
    }
    EXPECT_EQ(t.calc_output_checksum(), crc32(QByteArray("abc")));
    EXPECT_EQ(t.finalize_output(), QByteArray("abc"));
}

TEST_F(TransactionBase, FileOutputLandsAtOffsetsAndIsEmptiedFirst) {
    // Longer than the 1003 bytes written later, so any old content left behind would show as a
    // tail of z.
    const QString out = write_file("out.bin", QByteArray(5000, 'z'));
    t.open_output(out);
    EXPECT_EQ(read_file(out).size(), 0);  // emptied before anything is written

    pkt.payload().write(0, 3, QByteArray("XYZ"));
    // The later offset goes first, which shows that a file chunk lands by its start and not by
    // call order.
    t.dump_payload(pkt, 1000, 3);
    pkt.payload().write(0, 3, QByteArray("abc"));
    t.dump_payload(pkt, 0, 3);
    // The gap from 3 to 999 reads as 997 zero bytes, and the checksum counts them too.
    QByteArray expected = QByteArray("abc") + QByteArray(997, '\0') + "XYZ";
    EXPECT_EQ(t.calc_output_checksum(), crc32(expected));
    EXPECT_EQ(t.finalize_output(), std::nullopt);
    EXPECT_EQ(read_file(out), expected);
}

// A disk that fills up: a 16 KiB file system of its own, in a private mount namespace. The
// chunk that the file does not take whole fails at once, whether it takes a part or nothing.
TEST_F(TransactionBase, FullDiskFailsAtTheChunkThatDoesNotFit) {
    const QString inside = QStringLiteral("SARN_INSIDE_SMALL_DISK");
    // The test runs in two processes. The outer one lacks the variable, starts this same test
    // again inside the namespace and reports its result; the inner one finds the variable set and
    // does the real work below.
    if (!qEnvironmentVariableIsSet(inside.toLatin1().constData())) {
        const test::NamespaceSetup setup{
            {QStringLiteral("-rm")},
            QStringLiteral("mount -t tmpfs -o size=16k tmpfs \"$1\" && shift && exec \"$@\""),
            {dir.path()},
            test::environment_with_tools()};
        const QString reason = test::namespace_unavailable_reason(setup);
        if (!reason.isEmpty())
            GTEST_SKIP() << "no private mount namespace here: " << reason.toStdString();
        const test::NamespaceRun run =
            test::rerun_current_test(setup, inside, dir.path(), 60 * 1000);
        EXPECT_EQ(run.exit_code, 0) << run.output.toStdString();
        return;
    }
    const QString out = qEnvironmentVariable(inside.toLatin1().constData()) + "/out.bin";
    t.open_output(out);
    // An upload's chunks: two fit into 16 KiB, the third only in part.
    const auto upload = make_qrx_packet(qrx::OPCODE_FORCE_UPGRADE);
    // With a capacity of 8156, two chunks take 16312 of the 16384 bytes, which leaves 72 for the
    // third.
    const qint64 chunk = upload->payload_capacity();
    std::string error;
    for (int i = 0; i < 3; ++i) {
        upload->payload().write(0, chunk, QByteArray(int(chunk), char('a' + i)));
        try {
            t.dump_payload(*upload, i * chunk, chunk);
        } catch (const TransactionFileError& e) {
            error = e.what();
            EXPECT_EQ(i, 2) << "the first two chunks fit";
            break;
        }
    }
    // If no chunk had failed, the text would still be empty and this check would catch it.
    EXPECT_NE(error.find("was written fewer bytes"), std::string::npos) << error;
    // Once full, a write that takes nothing fails the same way.
    pkt.payload().write(0, 1, QByteArray("x"));
    // Offset 20000 lies past the 16384 bytes of the disk, so even one byte needs space that is not
    // there.
    EXPECT_THROW(t.dump_payload(pkt, 20000, 1), TransactionFileError);
    t.finalize_output();
}

TEST_F(TransactionBase, FileInputReadsAtOffsetsAndShrinkingFileFails) {
    QByteArray data(3000, '\0');
    // A period of 251 does not line up with the offsets used: byte 1000 holds 247 and byte 0 holds
    // 0, so a read from the wrong place is noticed.
    for (int i = 0; i < data.size(); ++i) data[i] = char(i % 251);
    const QString in = write_file("in.bin", data);
    t.open_input(std::nullopt, in);
    EXPECT_EQ(t.insize(), 3000);
    EXPECT_EQ(t.calc_input_checksum(), crc32(data));
    t.prepare_payload(pkt, 1000, 1000);
    EXPECT_EQ(pkt.payload().sub(0, 1000).tobytes(), data.mid(1000, 1000));

    // The file shrinks after it was opened: the first chunk reaching past its new end fails.
    QFile::resize(in, 1500);
    // Bytes 0 to 999 still lie below the new end at 1500, so this chunk succeeds.
    t.prepare_payload(pkt, 0, 1000);
    try {
        // Asks for bytes 1000 to 1999, of which only the first 500 are left.
        t.prepare_payload(pkt, 1000, 1000);
        FAIL() << "no error";
    } catch (const TransactionFileError& e) {
        EXPECT_EQ(std::string(e.what()), "File " + in.toStdString() + " may be corrupted");
    }
    EXPECT_EQ(pkt.payload().sub(0, 500).tobytes(), data.mid(1000, 500));  // what was read stays
    EXPECT_EQ(t.finalize_input(), std::nullopt);
}

TEST_F(TransactionBase, PreconditionsOpenNothing) {
    EXPECT_THROW(t.open_input(std::nullopt, std::nullopt), compat::PreconditionError);
    // No file "x" exists, yet the error is about the arguments: they are checked before the file
    // is opened.
    EXPECT_THROW(t.open_input(QByteArray("x"), dir.file("x")), compat::PreconditionError);
    EXPECT_FALSE(t.input_open());

    t.open_input(QByteArray("x"), std::nullopt);
    // The refused second open leaves the first input as it was, so "x" comes back below.
    EXPECT_THROW(t.open_input(QByteArray("y"), std::nullopt), compat::PreconditionError);
    EXPECT_EQ(t.finalize_input(), QByteArray("x"));

    EXPECT_THROW(t.open_input(std::nullopt, dir.file("missing.bin")), compat::FileError);
    EXPECT_FALSE(t.input_open());
    EXPECT_THROW(t.open_output(dir.file("no/such/dir/out.bin")), compat::FileError);
    EXPECT_FALSE(t.output_open());

    t.open_output(std::nullopt);
    EXPECT_THROW(t.open_output(std::nullopt), compat::PreconditionError);
}

TEST_F(TransactionBase, ChunkLargerThanPayloadAreaIsIllegalSlice) {
    // Holds more than the chunk asks for, so the input's own size check passes and the packet's
    // payload area is what refuses it.
    t.open_input(QByteArray(2000, 'a'), std::nullopt);
    try {
        t.prepare_payload(pkt, 0, 1009);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "illegal slice 0:1009");
    }
}
