// The facade's text handling: request input written as JSON the plain way, and strict UTF-8
// reading of replies.
#include "qrx_tools/qrxv2/application.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonObject>

using namespace qrxv2;

// Checks two text conversions of Application with tables of rows: unify_input, which turns a
// request's optional JSON value into the optional bytes to send, and decode_utf8, which turns
// reply bytes into text. A missing input stays missing, a string becomes its bare UTF-8 bytes
// without quotes, and lists and objects become JSON text. Both functions report what they cannot
// convert with compat::JsonError.
TEST(QrxApplicationInput, UnifyInput) {
    struct Row {
        const char* name;
        RequestInput input;
        // An absent value and an empty array are different results: no input at all, and an input
        // of zero bytes.
        std::optional<QByteArray> bytes;
    };
    const QString letter = QString::fromUtf8("\xC3\xA9");         // é
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // U+1F600, beyond the BMP
    // Beyond the BMP a character becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
    // upper ten bits give D83D and lower ten DE00.
    const Row rows[] = {
        {"absent", std::nullopt, std::nullopt},
        {"empty text", QJsonValue(QString()), QByteArray()},
        {"text goes out as UTF-8", QJsonValue("caf" + letter), QByteArray("caf\xC3\xA9")},
        {"empty list", QJsonValue(QJsonArray()), QByteArray("[]")},
        {"empty object", QJsonValue(QJsonObject()), QByteArray("{}")},
        {"one key", QJsonValue(QJsonObject{{"a", 1}}), QByteArray("{\"a\": 1}")},
        {"letter in a list", QJsonValue(QJsonArray{letter}), QByteArray("[\"\\u00e9\"]")},
        {"beyond the BMP", QJsonValue(QJsonObject{{"k", emoji}}),
         QByteArray("{\"k\": \"\\ud83d\\ude00\"}")},
        {"non-ASCII key", QJsonValue(QJsonObject{{letter, true}}),
         QByteArray("{\"\\u00e9\": true}")},
        {"nested",
         QJsonValue(QJsonArray{1, QJsonArray{2, QJsonObject{{"x", QJsonValue()}}}, true, false}),
         QByteArray("[1, [2, {\"x\": null}], true, false]")},
        {"numbers", QJsonValue(QJsonArray{-3, 1.5, 0.1, 1e100, 4294967296.0}),
         QByteArray("[-3, 1.5, 0.1, 1e+100, 4294967296]")},
        {"escapes", QJsonValue(QJsonArray{QString("q\"b\\s/\n\r\t\b\f") + QChar(1) + QChar(0x7F)}),
         QByteArray("[\"q\\\"b\\\\s/\\n\\r\\t\\b\\f\\u0001\\u007f\"]")},
        {"keys in order", QJsonValue(QJsonObject{{"b", 2}, {"a", 1}}),
         QByteArray("{\"a\": 1, \"b\": 2}")},
    };
    for (const auto& r : rows) EXPECT_EQ(Application::unify_input(r.input), r.bytes) << r.name;
}

TEST(QrxApplicationInput, UndefinedValueIsAnError) {
    EXPECT_THROW(Application::unify_input(QJsonValue(QJsonValue::Undefined)), compat::JsonError);
}

TEST(QrxApplicationReply, Utf8IsReadStrictly) {
    struct Row {
        const char* name;
        QByteArray bytes;
        bool valid;
    };
    // The overlong C0 AF would spell "/" in two bytes, ED A0 80 would be U+D800 and F4 90 80 80
    // would be U+110000.
    const Row rows[] = {
        {"braces", "{}", true},
        {"two-byte letter", "\xC3\xA9", true},
        {"four-byte character", "\xF0\x9F\x98\x80", true},
        {"highest character", "\xF4\x8F\xBF\xBF", true},
        {"byte order mark", "\xEF\xBB\xBF{}", true},
        {"stray continuation", "a\x80", false},
        {"invalid byte", "\xFF", false},
        {"cut short", "{\xC3", false},
        {"overlong", "\xC0\xAF", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
    };
    for (const auto& r : rows) {
        if (r.valid) {
            // Encoding the text again must give the same bytes, so a byte order mark dropped while
            // decoding would fail here.
            EXPECT_EQ(Application::decode_utf8(r.bytes).toUtf8(), r.bytes) << r.name;
        } else {
            EXPECT_THROW(Application::decode_utf8(r.bytes), compat::JsonError) << r.name;
        }
    }
}
