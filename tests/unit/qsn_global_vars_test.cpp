// The wizard state: initial values, the rules of its writes, its console forms, and the one
// instance that every thread reaches.
#include "wizard/global_vars.h"

#include <gtest/gtest.h>

#include <thread>

using qrxv2::UnitInfo;
using wizard::GlobalVars;

namespace {

// Drives a GlobalVars through its setters and getters, with units built by hand and no network
// involved. Every test but the one on the shared instance makes a local object, so their writes
// cannot reach one another. What that one test writes through wizard::global_vars() stays in the
// process after it ends. Console forms are compared with literal text, so a change in quotes,
// spacing or order fails here.
UnitInfo unit(const char* ip, const char* model, const char* hw, int port = 22) {
    return UnitInfo{QString::fromLatin1(ip), QString::fromLatin1(model), QString::fromLatin1(hw),
                    port};
}

TEST(GlobalVars, StartsWithTheInitialValues) {
    const GlobalVars state;
    EXPECT_EQ(state.device_model(), QStringLiteral("K7"));
    EXPECT_EQ(state.hardware_version(),
              (QStringList{QStringLiteral("1.0"), QStringLiteral("2.0"), QStringLiteral("3.0")}));
    EXPECT_EQ(state.sarn_bcast_ip(), QStringLiteral("255.255.255.255"));
    EXPECT_FALSE(state.fap_info().has_value());
    EXPECT_EQ(state.fap_info_console_form(), QStringLiteral("[]"));
    EXPECT_EQ(state.owner(), QString());
    EXPECT_TRUE(state.scan_result_arr().isEmpty());
    EXPECT_TRUE(state.re_info().isEmpty());
    EXPECT_EQ(state.re_info_console_form(), QStringLiteral("[]"));
    EXPECT_EQ(state.device_model_num(), 0);
    EXPECT_EQ(state.user(), QString());
    EXPECT_EQ(state.password(), QString());
    EXPECT_EQ(state.gl_my_file_path(), QString());
}

TEST(GlobalVars, ScanResultsAreDistinctBytesInArrivalOrder) {
    GlobalVars state;
    // Both texts hold the same JSON object with the keys in another order; they count as two
    // results because the bytes are compared, not the parsed content.
    const QByteArray a = R"({"a": 1, "b": 2})";
    const QByteArray reordered = R"({"b": 2, "a": 1})";
    // Of the five arrivals the third and the fifth repeat earlier bytes and are dropped, which
    // leaves three in order of first arrival. The text that is not JSON is kept too, so appending
    // must not depend on parsing.
    for (const QByteArray& raw : {a, reordered, a, QByteArray("not json"), reordered}) {
        state.append_scan_result(raw);
    }
    EXPECT_EQ(state.scan_result_arr(), (QList<QByteArray>{a, reordered, QByteArray("not json")}));
}

TEST(GlobalVars, SatellitesAreDistinctUnitsAndPrintAsAList) {
    GlobalVars state;
    // The return value tells whether the unit was added; a repeat gives false and leaves the list
    // as it was.
    EXPECT_TRUE(state.append_re_info(unit("10.0.0.3", "K7", "2.0")));
    EXPECT_FALSE(state.append_re_info(unit("10.0.0.3", "K7", "2.0")));
    // The same satellite at a new address, or with another port, is another unit.
    EXPECT_TRUE(state.append_re_info(unit("10.0.0.9", "K7", "2.0")));
    EXPECT_TRUE(state.append_re_info(unit("10.0.0.3", "K7", "2.0", 10022)));
    EXPECT_EQ(state.re_info().size(), 3);
    EXPECT_EQ(state.re_info_console_form(),
              QStringLiteral("[['10.0.0.3', 'K7', '2.0', 22], ['10.0.0.9', 'K7', '2.0', 22], "
                             "['10.0.0.3', 'K7', '2.0', 10022]]"));
}

TEST(GlobalVars, MainUnitIsReplacedWhole) {
    GlobalVars state;
    state.set_fap_info(unit("10.0.0.2", "K5", "1.0"));
    // Every field differs from the first unit's, the port included (22, then 10022), so a field
    // left over from the first write would show.
    state.set_fap_info(unit("10.0.0.4", "K7", "3.0", 10022));
    EXPECT_EQ(state.fap_info(), unit("10.0.0.4", "K7", "3.0", 10022));
    EXPECT_EQ(state.fap_info_console_form(), QStringLiteral("['10.0.0.4', 'K7', '3.0', 10022]"));
}

TEST(GlobalVars, UpdatableMeansExactModelAndHardwareVersion) {
    const GlobalVars state;
    struct Row {
        const char* model;
        const char* hw;
        bool updatable;
    };
    // The rows rest on the initial model and version list, since nothing is set on the state. "1",
    // "1.0.0" and " 1.0" rule out numeric, prefix and trimmed comparison, "k7" rules out ignoring
    // case, and the K5 row shows that a listed version is not enough without the model.
    const Row rows[] = {{"K7", "1.0", true},  {"K7", "2.0", true},    {"K7", "3.0", true},
                        {"K7", "1", false},   {"K7", "1.0.0", false}, {"K7", " 1.0", false},
                        {"K7", "4.0", false}, {"k7", "1.0", false},   {"K5", "1.0", false}};
    for (const Row& r : rows) {
        EXPECT_EQ(state.is_updatable(unit("10.0.0.2", r.model, r.hw)), r.updatable)
            << r.model << " " << r.hw;
    }
}

TEST(GlobalVars, OneInstanceSharedByEveryThreadThroughTheDiscoveryInterface) {
    // A discovery thread writes through the library's interface; the reader waits for it to end
    // (the page flow's rule), then sees the writes in the one instance.
    wizard::GlobalVars* seen_by_worker = nullptr;
    const QString owner = QStringLiteral("4cb1f144288e5d61695b0d3f9c63835c");
    const QByteArray raw = QByteArrayLiteral("{\"thread\": \"worker\"}");
    std::thread worker([&] {
        seen_by_worker = &wizard::global_vars();
        qrxv2::DiscoveryRecord& record = wizard::global_vars();
        record.set_owner(owner);
        record.append_scan_result(raw);
    });
    worker.join();
    // Equal addresses rule out an instance per thread, which equal values alone would not.
    EXPECT_EQ(seen_by_worker, &wizard::global_vars());
    EXPECT_EQ(wizard::global_vars().owner(), owner);
    // The list is shared by the whole process, so the test asks only that its own payload is in
    // it, not that it is the sole one.
    EXPECT_TRUE(wizard::global_vars().scan_result_arr().contains(raw));
}

}  // namespace
