#pragma once
// Checks a JSON value against the report's JSON Schema (docs/report.schema.json). It knows the
// part of JSON Schema that the report's schema uses: type (one or a list), const, enum,
// required, properties, additionalProperties false, items, minimum, maximum, pattern and $ref
// into "#/$defs/". A keyword it does not know is an error, so the schema cannot outgrow it.
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

namespace test {

// The schema file's object; fails the test when it cannot be read.
QJsonObject report_schema();

// Every way in which `value` breaks `schema`, each with its JSON path; empty when it conforms.
QStringList schema_violations(const QJsonValue& value, const QJsonObject& schema);

}  // namespace test
