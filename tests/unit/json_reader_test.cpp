// The reader of JSON text from the network: what it takes, as Qt would have it, and what it
// refuses with its reason (a key named twice in one object among them). Under the sanitizer
// builds the leak check at exit shows that a refused text leaves nothing behind.
#include "qrx_tools/qrxv2/proto/compat/json_reader.h"

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <ostream>
#include <string>

using qrxv2::compat::MAX_JSON_DEPTH;
using qrxv2::compat::read_json;

namespace {

QByteArray nested_arrays(int depth) {
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

// The text is taken, and its value is what Qt reads from the same text.
struct TakenCase {
    const char* name;
    QByteArray text;
};
void PrintTo(const TakenCase& row, std::ostream* out) {
    *out << row.name;
}

class JsonTaken : public ::testing::TestWithParam<TakenCase> {};

TEST_P(JsonTaken, AsQtReadsIt) {
    const auto value = read_json(GetParam().text);
    ASSERT_TRUE(std::holds_alternative<QJsonValue>(value))
        << std::get<QString>(value).toStdString();
    // Qt's document reader takes only objects and arrays: the text (after a byte order mark) is
    // read as the one element of an array.
    static const QByteArray BOM("\xEF\xBB\xBF");
    const QByteArray text = GetParam().text;
    const QByteArray bom = text.startsWith(BOM) ? BOM : QByteArray();
    const QJsonDocument qt = QJsonDocument::fromJson(bom + "[" + text.mid(bom.size()) + "]");
    ASSERT_TRUE(qt.isArray());
    EXPECT_EQ(std::get<QJsonValue>(value), qt.array().first());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JsonTaken,
    ::testing::Values(
        TakenCase{"reply", R"({"error_code": 0, "result": {"ip": "10.0.0.2", "qrx_port": [22]}})"},
        TakenCase{"same_key_in_sibling_objects", R"({"a": {"ip": 1}, "b": {"ip": 2}, "ip": 3})"},
        TakenCase{"same_key_in_objects_of_an_array", R"([{"ip": 1}, {"ip": 2}])"},
        TakenCase{"bare_number", "42"}, TakenCase{"bare_text", R"("done")"},
        TakenCase{"null", "null"}, TakenCase{"booleans", "[true, false]"},
        // Qt's containers keep whole numbers exactly up to 2^53 (beyond, a double's precision).
        TakenCase{"integer_kept_whole", "[4444444440, -17, 9007199254740992]"},
        TakenCase{"beyond_64_bits_a_double", "[18446744073709551616, 1e300, -0, 2.5e-3]"},
        TakenCase{"escapes", R"(["\u00e9\n\"\\\/\ud83d\ude00", "\u0000"])"},
        TakenCase{"utf8_text", "[\"K7 \xc3\xa9\"]"},
        TakenCase{"byte_order_mark", "\xEF\xBB\xBF{\"a\": 1}"},
        TakenCase{"whitespace_around", " \t\r\n{} \n"},
        TakenCase{"deepest_taken", nested_arrays(MAX_JSON_DEPTH)}),
    [](const auto& info) { return std::string(info.param.name); });

// The text is refused; the reason starts as given.
struct RefusedCase {
    const char* name;
    QByteArray text;
    const char* reason_starts;
};
void PrintTo(const RefusedCase& row, std::ostream* out) {
    *out << row.name;
}

class JsonRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(JsonRefused, WithItsReason) {
    const auto value = read_json(GetParam().text);
    ASSERT_TRUE(std::holds_alternative<QString>(value));
    EXPECT_TRUE(std::get<QString>(value).startsWith(QString::fromUtf8(GetParam().reason_starts)))
        << std::get<QString>(value).toStdString();
}

const char* const TWICE_IP = "malformed JSON: the key \"ip\" appears twice in one object";

INSTANTIATE_TEST_SUITE_P(
    Rows, JsonRefused,
    ::testing::Values(
        RefusedCase{"empty", "", "not JSON ("}, RefusedCase{"words", "not json", "not JSON ("},
        RefusedCase{"unterminated_object", R"({"a": 1)", "not JSON ("},
        RefusedCase{"trailing_text", "{} x", "not JSON ("},
        RefusedCase{"trailing_comma", "[1,]", "not JSON ("},
        RefusedCase{"comment", "[1] // one", "not JSON ("},
        RefusedCase{"single_quotes", "{'a': 1}", "not JSON ("},
        RefusedCase{"invalid_utf8", "[\"\xff\"]", "not JSON ("},
        RefusedCase{"lone_surrogate", R"(["\ud800"])", "not JSON ("},
        RefusedCase{"control_character", "[\"a\x01\"]", "not JSON ("},
        RefusedCase{"key_twice", R"({"ip": "10.0.0.2", "ip": "10.0.0.3"})", TWICE_IP},
        RefusedCase{"key_twice_same_value", R"({"ip": "10.0.0.2", "ip": "10.0.0.2"})", TWICE_IP},
        RefusedCase{"key_twice_escaped", R"({"ip": 1, "\u0069p": 2})", TWICE_IP},
        RefusedCase{"key_twice_in_result",
                    R"({"error_code": 0, "result": {"ip": "10.0.0.2", "role": "slave",
                        "ip": "10.0.0.9"}})",
                    TWICE_IP},
        RefusedCase{"key_twice_in_an_array_element", R"([{"a": 1}, {"ip": 1, "ip": 2}])", TWICE_IP},
        RefusedCase{"empty_key_twice", R"({"": 1, "": 2})",
                    "malformed JSON: the key \"\" appears twice"},
        // The input that made Qt's reader lose memory: an unterminated array in an object whose
        // keys repeat, nested once. The repeated key comes first.
        RefusedCase{
            "nested_repeated_keys_unterminated",
            R"({"error_code": 0,"result":{"ip":"","device_model": [{"error_code": 0,"result":{"ip":"","device_model": [],"hardware_version":5 ,"role":"","qrx_port":[4444444440],"hardware_version":5 ,"role":"","qrx_port":[4444444440]}})",
            "malformed JSON: the key \"hardware_version\" appears twice"},
        RefusedCase{"too_deep", nested_arrays(MAX_JSON_DEPTH + 1),
                    "malformed JSON: nested deeper than 64 levels"},
        RefusedCase{"too_deep_unterminated", QByteArray(100000, '['),
                    "malformed JSON: nested deeper than 64 levels"},
        RefusedCase{"number_beyond_a_double", "[1e999]", "not JSON (number overflow"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
