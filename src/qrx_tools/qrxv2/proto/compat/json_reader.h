#pragma once
// The one reader of JSON text that arrives from outside: discovery replies, the upload's reply,
// any other answer of a unit. It loses nothing on any input (Qt's own reader leaks on some
// malformed objects, which a neighbour on the LAN could send by the thousand) and it refuses, as
// malformed, an object that names the same key twice: two "ip" in one reply must never mean one
// thing to one part of the program and another to the next. Trusted text of the program's own
// (its settings, its reports) may still be read with Qt.
#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <variant>

namespace qrxv2::compat {

// No unit's answer nests beyond three levels; the bound keeps the nesting of any hostile text
// far below what the value's recursive copies and destructors could take.
inline constexpr int MAX_JSON_DEPTH = 64;

// The value of the text (any JSON value at the top level), or why it was refused, phrased to
// follow "the payload is ": "not JSON (…)" for text that breaks the JSON grammar (invalid UTF-8
// and numbers beyond the range of a double included), "malformed JSON: …" for a key named twice
// in one object or nesting deeper than MAX_JSON_DEPTH. Never throws for any input.
std::variant<QJsonValue, QString> read_json(const QByteArray& text);

}  // namespace qrxv2::compat
