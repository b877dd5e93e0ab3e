// How a discovery reply becomes a UnitInfo, and how a unit prints.
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/qsn/unit_info.h"

#include <gtest/gtest.h>
#include <QJsonDocument>

#include <optional>
#include <ostream>

using namespace qrxv2;

namespace {

// Parses literal JSON and hands it to the two steps that read a reply. is_usable_reply takes the
// whole reply and looks at its code and keys, while UnitInfo::from_result takes only the inner
// "result" object and either builds a unit or throws compat::JsonError. This parser is shared by
// both kinds of test; it records a failure for text that is not an object and still returns an
// object, so the calling test runs on. The remaining tests cover how a unit prints and compares.
QJsonObject object_of(const char* json) {
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json));
    EXPECT_TRUE(doc.isObject()) << json;
    return doc.object();
}

// A "result" with the four required keys and the given "qrx_port" text spliced in.
QJsonObject result_with_port(const char* port_json) {
    // The object is left open here, so that the port can follow as one more key before the closing
    // brace is added.
    QByteArray json = R"({"ip": "10.0.0.2", "device_model": "K7", "hardware_version": "1.0",
                          "role": "slave")";
    // A null pointer leaves the key out altogether, which is not the same as a JSON null in its
    // place.
    if (port_json)
        json += QByteArray(R"(, "qrx_port": )") + port_json;
    json += "}";
    return object_of(json.constData());
}

struct PortCase {
    const char* name;
    const char* qrx_port;         // JSON text, or null for an absent key
    std::optional<int> expected;  // absent: the building step fails
};
// Rows are listed by name (also in the test runner's list).
void PrintTo(const PortCase& row, std::ostream* out) {
    *out << row.name;
}

class UnitInfoPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(UnitInfoPort, FollowsTheOneRule) {
    const PortCase& c = GetParam();
    const QJsonObject result = result_with_port(c.qrx_port);
    if (c.expected) {
        // The other fields are checked as well, to show that no form of the port disturbs them.
        const UnitInfo info = UnitInfo::from_result(result);
        EXPECT_EQ(info.qrx_port, *c.expected);
        EXPECT_EQ(info.ip, QStringLiteral("10.0.0.2"));
        EXPECT_EQ(info.device_model, QStringLiteral("K7"));
        EXPECT_EQ(info.hardware_version, QStringLiteral("1.0"));
    } else {
        // An exception of any other type fails the row too, so callers can rely on catching this
        // one.
        EXPECT_THROW(UnitInfo::from_result(result), compat::JsonError);
    }
}

// Only the first array element counts: 2222.9 loses its fraction and gives 2222, and the "x" and
// null after 10022 are never a reason to fail. Text must be digits alone, so a sign, a space or a
// letter is refused. 1e300 and the twenty-digit text do not fit an int and fail instead of
// wrapping. The default of 22 is for an absent key only; an empty array is an error.
INSTANTIATE_TEST_SUITE_P(
    Rows, UnitInfoPort,
    ::testing::Values(
        PortCase{"absent_gives_22", nullptr, 22}, PortCase{"number", "[10022]", 10022},
        PortCase{"fraction_dropped", "[2222.9]", 2222},
        PortCase{"decimal_text", R"(["2222"])", 2222},
        PortCase{"first_of_several_texts", R"(["2222", "3333"])", 2222},
        PortCase{"further_elements_ignored", R"([10022, "x", null])", 10022},
        PortCase{"not_an_array", "10022", std::nullopt},
        PortCase{"text_not_in_array", R"("10022")", std::nullopt},
        PortCase{"empty_array", "[]", std::nullopt}, PortCase{"boolean", "[true]", std::nullopt},
        PortCase{"null", "[null]", std::nullopt}, PortCase{"object", "[{}]", std::nullopt},
        PortCase{"text_with_letters", R"(["22a"])", std::nullopt},
        PortCase{"signed_text", R"(["-22"])", std::nullopt},
        PortCase{"padded_text", R"([" 22"])", std::nullopt},
        PortCase{"empty_text", R"([""])", std::nullopt},
        PortCase{"huge_number", "[1e300]", std::nullopt},
        PortCase{"huge_text", R"(["99999999999999999999"])", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnitInfo, NullAddressAndTextsAsTheyStand) {
    const UnitInfo info = UnitInfo::from_result(object_of(
        R"({"ip": null, "device_model": "k7", "hardware_version": " 1.0", "role": "x"})"));
    // A JSON null becomes an empty optional, not an empty text, and prints as None without quotes.
    EXPECT_FALSE(info.ip.has_value());
    EXPECT_EQ(info.device_model, QStringLiteral("k7"));
    EXPECT_EQ(info.hardware_version, QStringLiteral(" 1.0"));
    // The lower case and the leading space survive, so nothing is normalised while building; 22 is
    // the default, since the object has no "qrx_port".
    EXPECT_EQ(info.console_form(), QStringLiteral("[None, 'k7', ' 1.0', 22]"));

    // A model or hardware version that is not text is kept as it stands, printed without
    // quotes, and never equals a text; an address must be text or null.
    const UnitInfo numbers = UnitInfo::from_result(
        object_of(R"({"ip": "1.2.3.4", "device_model": 7, "hardware_version": 1.5, "role": "x"})"));
    EXPECT_EQ(numbers.console_form(), QStringLiteral("['1.2.3.4', 7, 1.5, 22]"));
    // The digits are the same on both sides; only the kind of value, number against text, makes
    // the units differ.
    EXPECT_NE(numbers, (UnitInfo{QStringLiteral("1.2.3.4"), QStringLiteral("7"),
                                 QStringLiteral("1.5"), 22}));
    EXPECT_THROW(UnitInfo::from_result(
                     object_of(R"({"ip": 1234, "device_model": "K7", "hardware_version": "1.0"})")),
                 compat::JsonError);
}

TEST(UnitInfo, ConsoleFormAndEquality) {
    const UnitInfo unit{QStringLiteral("10.0.0.2"), QStringLiteral("K7"), QStringLiteral("1.0"),
                        22};
    EXPECT_EQ(unit.console_form(), QStringLiteral("['10.0.0.2', 'K7', '1.0', 22]"));
    // Texts are printed as they are, even when they look like format markers.
    const UnitInfo odd{QStringLiteral("%1"), QStringLiteral("%2"), QStringLiteral("%4"), 10022};
    EXPECT_EQ(odd.console_form(), QStringLiteral("['%1', '%2', '%4', 10022]"));

    UnitInfo other = unit;
    EXPECT_EQ(other, unit);
    // Only the port changes, from 22 to 23, so equality must take it into account.
    other.qrx_port = 23;
    EXPECT_NE(other, unit);
}

// Covers the check on the whole reply, which comes before any field is converted.
TEST(UnitInfo, UsableReplyTable) {
    struct Row {
        const char* name;
        const char* json;
        bool usable;
    };
    // Each failing row departs from the complete one in a single point, so its name tells the
    // cause. 0.0 passes because it equals zero as a JSON number, while the text "0" does not. The
    // address "a" passes as well: this check wants the key to be there and does not judge the
    // address.
    const Row rows[] = {
        {"complete", R"({"error_code": 0, "result": {"ip": "a", "device_model": "b",
            "hardware_version": "c", "role": "d"}})",
         true},
        {"zero_as_real", R"({"error_code": 0.0, "result": {"ip": "a", "device_model": "b",
            "hardware_version": "c", "role": "d"}})",
         true},
        {"nonzero_code", R"({"error_code": 1, "result": {"ip": "a", "device_model": "b",
            "hardware_version": "c", "role": "d"}})",
         false},
        {"code_as_text", R"({"error_code": "0", "result": {"ip": "a", "device_model": "b",
            "hardware_version": "c", "role": "d"}})",
         false},
        {"no_code", R"({"result": {"ip": "a", "device_model": "b", "hardware_version": "c",
            "role": "d"}})",
         false},
        {"no_result", R"({"error_code": 0})", false},
        {"result_not_object", R"({"error_code": 0, "result": "ip"})", false},
        {"no_ip", R"({"error_code": 0, "result": {"device_model": "b", "hardware_version": "c",
            "role": "d"}})",
         false},
        {"no_role", R"({"error_code": 0, "result": {"ip": "a", "device_model": "b",
            "hardware_version": "c"}})",
         false},
    };
    for (const Row& row : rows) {
        // The row's name is added to the message because the rows share one test, and a failed row
        // does not stop the later ones.
        EXPECT_EQ(is_usable_reply(object_of(row.json)), row.usable) << row.name;
    }
}

}  // namespace
