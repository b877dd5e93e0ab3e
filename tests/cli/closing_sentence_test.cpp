// The closing sentence and the units' reasons, from reports as runs end them: a row per way a run
// ends, each with the words a person must read.
#include "cli/closing_sentence.h"

#include "qrx_tools/qrxv2/proto/qsn/packet.h"

#include <gtest/gtest.h>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

using cli::Outcome;

// One unit of a made-up run. The defaults let a row stop at the last field it needs; a row that
// must reach updatable writes {} for reply and error on the way, as the not_updatable rows do.
struct UnitRow {
    int port;
    // Picks the role only. The address comes from port, so a row for the main unit also gives 22
    // to get 192.168.1.1.
    bool main_unit;
    Outcome outcome;
    // The unit's own answer, as JSON. Empty means that it gave none, as in the rows where the
    // upload failed and error holds the text instead.
    QJsonObject reply = {};
    QString error = {};
    // Nothing derives this from outcome: a not_updatable row must also set it to false, or the
    // report contradicts itself.
    bool updatable = true;
};

// Turns the rows into a report in the same order, so a test can reach the unit of row n as
// units[n]. The exit status is not part of it; each case states that separately.
cli::Report report_of(const std::vector<UnitRow>& rows, bool dry_run = false,
                      std::optional<cli::ErrorKind> error = std::nullopt) {
    cli::Report r;
    r.command = QStringLiteral("update");
    r.dry_run = dry_run;
    if (error)
        r.error = cli::RunError{*error, QStringLiteral("message")};
    for (const UnitRow& row : rows) {
        cli::UnitReport u;
        u.unit.ip = QStringLiteral("192.168.1.%1").arg(row.port == 22 ? 1 : row.port);
        // The same port for every unit, so that distinct addresses are expected without a port;
        // the test of a shared address changes it afterwards.
        u.unit.qrx_port = 22;
        u.unit.device_model = QStringLiteral("K7");
        u.unit.hardware_version = QStringLiteral("2.0");
        u.role = row.main_unit ? qrxv2::qsn::ROLE_MAIN_UNIT : qrxv2::qsn::ROLE_SATELLITE;
        u.outcome = row.outcome;
        u.updatable = row.updatable;
        u.error = row.error;
        // Without a reply, the error code and the attempts keep the report's defaults. With one, a
        // missing error_code would read as 0.
        if (!row.reply.isEmpty()) {
            u.reply = QJsonValue(row.reply);
            u.error_code = row.reply.value("error_code").toInt();
            u.attempts = 1;
        }
        r.units.push_back(u);
    }
    return r;
}

struct SentenceCase {
    const char* name;
    cli::Report report;
    // Handed to closing_sentence beside the report, not worked out from it, so a new case must
    // pair the two correctly.
    int exit_code;
    // Fragments rather than the whole sentence, so the wording between them may change without
    // breaking the case.
    std::vector<QString> says;  // in this order
    std::vector<QString> never = {};
};

TEST(ClosingSentence, TellsEachOutcomeWhatToDoAndTheExitStatus) {
    const QJsonObject protected_flash{{"error_code", 12}, {"message", "flash write protected"}};
    const SentenceCase cases[] = {
        {"every unit updated",
         report_of({{22, true, Outcome::updated}, {3, false, Outcome::updated}}),
         0,
         {"2 units were updated", "exit status 0 (every unit to update was updated)."},
         {"refused", "held back"}},
        {"one unit updated", report_of({{22, true, Outcome::updated}}), 0, {"1 unit was updated;"}},
        {"a refusal in the unit's own words",
         report_of({{22, true, Outcome::updated},
                    {3, false, Outcome::refused, protected_flash},
                    {4, false, Outcome::not_updatable, {}, {}, false}}),
         1,
         {"1 unit was updated", "192.168.1.3 refused the image",
          "\"flash write protected\", error_code 12", "then run again",
          "1 unit of another model or hardware version was left alone",
          "exit status 1 (not every unit was updated)."}},
        {"a failed satellite holds the main unit back",
         report_of({{22, true, Outcome::held_back},
                    {3, false, Outcome::failed, {}, QStringLiteral("connection refused")},
                    {4, false, Outcome::updated}}),
         1,
         {"1 unit was updated", "the upload to 192.168.1.3 failed (connection refused)",
          "the main unit 192.168.1.1 was held back, unchanged, because 192.168.1.3 was not "
          "updated: fix 192.168.1.3 and run again",
          "exit status 1"}},
        {"an interrupt",
         report_of({{22, true, Outcome::not_started},
                    {3, false, Outcome::interrupted},
                    {4, false, Outcome::updated}},
                   false, cli::ErrorKind::interrupted),
         130,
         {"1 unit was updated",
          "the interrupt cut the upload to 192.168.1.3, which kept its old "
          "firmware: run again to update it",
          "192.168.1.1 was not started because the run was interrupted first",
          "exit status 130 (a signal or Ctrl-C ended the run)."}},
        {"not back from the reboot",
         report_of({{22, true, Outcome::not_back}}),
         1,
         {"1 unit was updated",
          "192.168.1.1 took the image but did not answer again within "
          "--wait-reboot: check that it restarted"}},
        {"not confirmed",
         report_of({{22, true, Outcome::not_started}, {3, false, Outcome::not_started}}),
         0,
         {"No unit was updated",
          "192.168.1.1 and 192.168.1.3 were not started because the "
          "update was not confirmed: run again to update them",
          "exit status 0 (nothing was sent)."}},
        {"a dry run",
         report_of({{22, true, Outcome::planned}, {3, false, Outcome::planned}}, true),
         0,
         {"Dry run: 2 units would be updated and nothing was sent",
          "exit status 0 (the plan is ready)."}},
        {"nothing to update",
         report_of({{22, true, Outcome::not_updatable, {}, {}, false}}),
         2,
         {"No unit was updated", "1 unit of another model or hardware version was left alone",
          "exit status 2 (nothing to update)."}},
        {"a refused password",
         report_of({}, false, cli::ErrorKind::login_refused),
         3,
         {"No unit was updated",
          "exit status 3 (the main unit refused the e-mail address or password)."}},
        {"many refusals are counted past the fourth",
         report_of({{3, false, Outcome::refused, protected_flash},
                    {4, false, Outcome::refused, protected_flash},
                    {5, false, Outcome::refused, protected_flash},
                    {6, false, Outcome::refused, protected_flash},
                    {7, false, Outcome::refused, protected_flash},
                    {8, false, Outcome::refused, protected_flash}}),
         1,
         {"192.168.1.3, 192.168.1.4, 192.168.1.5, 192.168.1.6 and 2 more refused the image"}},
    };
    for (const SentenceCase& c : cases) {
        const QString sentence = cli::closing_sentence(c.report, c.exit_code);
        SCOPED_TRACE(std::string(c.name) + ": " + sentence.toStdString());
        // Where the search for the next fragment begins; it moves past each match, so fragments
        // must follow one another without overlapping. "2 units were updated" found at 0 moves it
        // to 20.
        int at = 0;
        for (const QString& part : c.says) {
            const int found = int(sentence.indexOf(part, at));
            EXPECT_GE(found, 0) << part.toStdString();
            // A missing fragment leaves the position alone, so the later ones are still checked
            // and reported on their own.
            at = found < 0 ? at : found + int(part.size());
        }
        for (const QString& part : c.never) EXPECT_FALSE(sentence.contains(part));
        // Counts must choose singular or plural, as in "1 unit was" and "2 units were", not hedge
        // with "unit(s)".
        EXPECT_FALSE(sentence.contains("(s)"));
        EXPECT_TRUE(sentence.endsWith('.'));
        // A full stop, a space and a capital would begin a second sentence. The dots in addresses
        // pass, since no space follows them.
        EXPECT_FALSE(sentence.contains(QRegularExpression(QStringLiteral("\\. [A-Z]"))))
            << "one sentence";
    }
}

// A unit's reason: its own message, escaped; the program's error for a failure; the satellites
// that held the main unit back; addresses with their port only where units share one.
TEST(UnitReason, InWordsForEveryOutcome) {
    // The main unit comes first and was held back by the two after it, one refused and one failed,
    // so both kinds must count as not updated.
    const cli::Report held =
        report_of({{22, true, Outcome::held_back},
                   {3, false, Outcome::refused, {{"error_code", 7}}},
                   {4, false, Outcome::failed, {}, QStringLiteral("timed out")}});
    // The reason for a held-back unit lies in the other units, which is why unit_reason takes the
    // whole report as well as the unit.
    EXPECT_EQ(cli::unit_reason(held, held.units[0]),
              "192.168.1.3 and 192.168.1.4 were not updated");
    // The reply has a code but no message, so the code stands alone, without the quotes and
    // brackets that go with a message.
    EXPECT_EQ(cli::unit_reason(held, held.units[1]), "error_code 7");
    EXPECT_EQ(cli::unit_reason(held, held.units[2]), "timed out");

    // The message carries an escape sequence that clears a terminal and U+202E, which reverses the
    // direction of text. In the literal, \x1b ends at the bracket; a hex digit straight after it
    // would be read as part of the escape.
    const cli::Report hostile = report_of(
        {{3, false, Outcome::refused, {{"error_code", 9}, {"message", "bad\x1b[2Jflash\u202e"}}}});
    const QString reason = cli::unit_reason(hostile, hostile.units[0]);
    EXPECT_FALSE(reason.contains(QChar(0x1b)) || reason.contains(QChar(0x202e)))
        << reason.toStdString();
    // Only the two ends are fixed, so the form in which the control characters are escaped stays
    // open.
    EXPECT_TRUE(reason.startsWith("\"bad") && reason.endsWith("(error_code 9)"))
        << reason.toStdString();

    cli::Report shared = report_of({{22, true, Outcome::held_back}, {3, false, Outcome::failed}});
    shared.units[1].unit.ip = shared.units[0].unit.ip;
    shared.units[1].unit.qrx_port = 2222;
    // One satellite takes "was", where the two above take "were".
    EXPECT_EQ(cli::unit_reason(shared, shared.units[0]),
              "192.168.1.1:2222 was not updated");
}

}  // namespace
