// The protocol errors render their fixed messages and keep their arguments.
#include "qrx_tools/qrxv2/proto/error/errors.h"

#include <gtest/gtest.h>

#include <functional>

using namespace qrxv2;

namespace {

// One row of the table: a call that must throw, and the exact text its what() must give. The name
// only labels a failure.
struct Case {
    const char* name;
    std::function<void()> raise;
    const char* message;
};

}  // namespace

// The rows also fix the number formats. Control codes are upper-case hex with at least two digits,
// so 2 gives "02" and 256 gives "100", while the reason stays decimal. Checksums are padded to
// eight hex digits: 0x1A gives "0000001A".
TEST(ProtocolErrors, Messages) {
    const Case cases[] = {
        {"ctrl code", [] { throw CtrlCodeMismatchError(2, 5, 0); },
         "Control code mismatched. Expected 02, but received 05, with reason 0"},
        {"ctrl code wide", [] { throw CtrlCodeMismatchError(255, 256, 7); },
         "Control code mismatched. Expected FF, but received 100, with reason 7"},
        {"version", [] { throw VersionMismatchError("02", "03"); },
         "Version mismatched. Expected 02, but received 03"},
        {"version named",
         [] { throw VersionMismatchError("01", "02", QStringLiteral("Business Type")); },
         "Business Type mismatched. Expected 01, but received 02"},
        {"connection", [] { throw ConnectionError("was closed"); }, "Connection was closed"},
        {"corrupted", [] { throw CorruptedPacketError("Size 15 is too small"); },
         "Received corrupted packet. Size 15 is too small"},
        {"management", [] { throw ManagementError(3); }, "Recevied packet with management error 3"},
        {"business", [] { throw BusinessError(4); }, "Received packet with business error 4"},
        {"file", [] { throw TransactionFileError("/tmp/a b.bin", "may be corrupted"); },
         "File /tmp/a b.bin may be corrupted"},
        {"transaction", [] { throw TransactionError(1, "size is 0"); }, "Transaction 1 size is 0"},
        {"checksum", [] { throw ChecksumError("QSN packet payload", 0x1A, 0xFF); },
         "Checksum mismatched for QSN packet payload, 0000001A != 000000FF"},
        {"qsn size", [] { throw QSNSizeError("Sending", 1009); },
         "Sending QSN packet with illegal size 1009"},
        {"qsn header", [] { throw QSNHeaderError(13); }, "Received QSN packet with error 13"},
    };
    // Failures in this loop are recorded without leaving it, so one wrong message does not hide
    // the rows after it.
    for (const auto& c : cases) {
        try {
            c.raise();
            ADD_FAILURE() << c.name << ": nothing raised";
        } catch (const std::runtime_error& e) {
            // Reached only for errors derived from std::runtime_error; another type would escape
            // the handler and fail the test. The text is compared character by character, so a
            // changed message must be changed in the table too.
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
}

TEST(ProtocolErrors, KeepArgumentsInOrder) {
    // 0xFFFFFFFF does not fit a signed 32-bit integer, so reading it back shows that the argument
    // is kept as an unsigned number and not only as rendered text.
    const ChecksumError e("transaction payload", 0xFFFFFFFFu, 1);
    ASSERT_EQ(e.args().size(), 3);
    EXPECT_EQ(e.args()[0].toString(), "transaction payload");
    EXPECT_EQ(e.args()[1].toUInt(), 0xFFFFFFFFu);
    EXPECT_EQ(e.args()[2].toUInt(), 1u);
    // The optional name is left out here and must not be counted among the arguments.
    EXPECT_EQ(VersionMismatchError("02", "03").args().size(), 2);
    // The values 2, 3 and 1 all differ, so a reason() that returned one of the codes would show.
    EXPECT_EQ(CtrlCodeMismatchError(2, 3, 1).reason(), 1);
}
