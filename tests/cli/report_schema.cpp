/*
 * Walks a JSON value and a schema side by side and collects one message for each mismatch.
 * schema_violations() gives a Checker the whole schema as its root, starts it at the path "$" and
 * returns the messages. check() calls itself for a $ref target, an array's items and an object's
 * members, and the path grows as it goes down. The root stays the same all the way, because a $ref
 * at any depth is looked up in the root's "$defs". report_schema() loads the schema from the path
 * compiled in as SARN_REPORT_SCHEMA and reports trouble as GoogleTest failures.
 */
#include "report_schema.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <cmath>

namespace test {

namespace {

// A JSON number counts as an integer by its value, not its spelling: 3.0 passes, 3.5 does not. A
// type name not listed here matches nothing, so a misspelt one in the schema shows up as a type
// error.
bool has_type(const QJsonValue& v, const QString& type) {
    if (type == QLatin1String("object"))
        return v.isObject();
    if (type == QLatin1String("array"))
        return v.isArray();
    if (type == QLatin1String("string"))
        return v.isString();
    if (type == QLatin1String("boolean"))
        return v.isBool();
    if (type == QLatin1String("null"))
        return v.isNull();
    if (type == QLatin1String("number"))
        return v.isDouble();
    if (type == QLatin1String("integer"))
        return v.isDouble() && std::floor(v.toDouble()) == v.toDouble();
    return false;
}

class Checker {
public:
    explicit Checker(const QJsonObject& root) : root_(root) {}

    // Appends to `errors` and goes on where it can, so one run shows many mismatches. It returns
    // early only for an unknown $ref or a wrong type.
    void check(const QJsonValue& v, const QJsonObject& schema, const QString& path) {
        static const QStringList known{"$schema",
                                       "title",
                                       "description",
                                       "$defs",
                                       "$ref",
                                       "type",
                                       "const",
                                       "enum",
                                       "required",
                                       "properties",
                                       "additionalProperties",
                                       "items",
                                       "minimum",
                                       "maximum",
                                       "pattern"};
        for (const QString& key : schema.keys())
            if (!known.contains(key))
                errors << path + QStringLiteral(": the checker does not know \"%1\"").arg(key);
        if (schema.contains("$ref")) {
            const QString ref = schema["$ref"].toString();
            const QString prefix = QStringLiteral("#/$defs/");
            // What follows the prefix is taken as one key: "#/$defs/unit" looks up "unit".
            if (!ref.startsWith(prefix) ||
                !root_["$defs"].toObject().contains(ref.mid(prefix.size()))) {
                errors << path + QStringLiteral(": unknown $ref ") + ref;
                return;
            }
            // No return here: keywords that stand beside the $ref apply to the value as well.
            check(v, root_["$defs"].toObject()[ref.mid(prefix.size())].toObject(), path);
        }
        if (schema.contains("type")) {
            const QJsonValue t = schema["type"];
            QStringList types;
            if (t.isArray()) {
                for (const QJsonValue& e : t.toArray()) types << e.toString();
            } else {
                types << t.toString();
            }
            // One match is enough: with ["string", "null"] both "a" and null pass, and 5 gives
            // "not of type string|null".
            bool any = false;
            for (const QString& type : types) any = any || has_type(v, type);
            if (!any) {
                errors << path + QStringLiteral(": not of type ") + types.join('|');
                return;
            }
        }
        // QJsonDocument holds only an array or an object at its top, so the constant is wrapped in
        // an array to print it: "x" appears as ["x"].
        if (schema.contains("const") && schema["const"] != v)
            errors << path + QStringLiteral(": not the constant ") +
                          QString::fromUtf8(QJsonDocument(QJsonArray{schema["const"]})
                                                .toJson(QJsonDocument::Compact));
        if (schema.contains("enum") && !schema["enum"].toArray().contains(v))
            errors << path + QStringLiteral(": not one of the listed values");
        // Both bounds are inclusive: with a minimum of 1, the value 1 passes and 0 does not.
        if (v.isDouble()) {
            if (schema.contains("minimum") && v.toDouble() < schema["minimum"].toDouble())
                errors << path + QStringLiteral(": below the minimum");
            if (schema.contains("maximum") && v.toDouble() > schema["maximum"].toDouble())
                errors << path + QStringLiteral(": above the maximum");
        }
        // The match may lie anywhere in the string; a pattern that must cover all of it needs its
        // own ^ and $.
        if (v.isString() && schema.contains("pattern") &&
            !QRegularExpression(schema["pattern"].toString()).match(v.toString()).hasMatch())
            errors << path +
                          QStringLiteral(": \"%1\" does not match the pattern").arg(v.toString());
        if (v.isArray() && schema.contains("items")) {
            const QJsonArray items = v.toArray();
            for (int i = 0; i < items.size(); ++i)
                check(items[i], schema["items"].toObject(), path + QStringLiteral("[%1]").arg(i));
        }
        if (v.isObject()) {
            const QJsonObject o = v.toObject();
            // Without "required" the lookup gives an undefined value, whose toArray() is empty, so
            // nothing is demanded.
            for (const QJsonValue& r : schema["required"].toArray())
                if (!o.contains(r.toString()))
                    errors << path + QStringLiteral(": \"%1\" is missing").arg(r.toString());
            const QJsonObject properties = schema["properties"].toObject();
            for (auto it = o.begin(); it != o.end(); ++it) {
                if (properties.contains(it.key())) {
                    // Nested paths come from here and from the items above, for example
                    // "$.units[2].port".
                    check(it.value(), properties[it.key()].toObject(), path + '.' + it.key());
                } else if (schema.contains("additionalProperties") &&
                           !schema["additionalProperties"].toBool(true)) {
                    // Reached only when additionalProperties is literally false; toBool(true)
                    // reads anything that is not a boolean as permission.
                    errors << path + QStringLiteral(": \"%1\" is not allowed").arg(it.key());
                }
            }
        }
    }

    QStringList errors;

private:
    // A reference, not a copy: the root schema must outlive the checker, as the caller's does in
    // schema_violations().
    const QJsonObject& root_;
};

}  // namespace

QJsonObject report_schema() {
    QFile file(QStringLiteral(SARN_REPORT_SCHEMA));
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After a
    // failure the caller gets an empty object, against which nothing is a violation, so the
    // recorded failure is what marks the test.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << SARN_REPORT_SCHEMA;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    return doc.object();
}

// `schema` is also the root for every $ref, so a part cut out of a larger schema must bring its
// own "$defs".
QStringList schema_violations(const QJsonValue& value, const QJsonObject& schema) {
    Checker checker(schema);
    checker.check(value, schema, QStringLiteral("$"));
    return checker.errors;
}

}  // namespace test
