// The question a changed unit puts to its owner: the dialog names the unit and both keys, cancels
// on Enter and Escape, and replaces the recorded key only on its explicit button; and, against a
// simulated main unit that was given a new key, cancelling changes nothing while accepting lets
// the next session in.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest/QTest>

#include "host_key_dialog.h"
#include "pages_support.h"
#include "qrx_tools/qrxv2/application.h"
#include "qrx_tools/qrxv2/proto/compat/tcp_socket.h"
#include "qrx_tools/qrxv2/proto/qrx/known_hosts.h"
#include "styles.h"
#include "support/qrx_env.h"
#include "support/unitsim_process.h"

namespace {

using assistant::Host_key_changed;
using qrxv2::compat::HostKeyChange;

// The two fingerprints differ, so a dialog that swapped its two labels would fail the comparisons
// in the first test. Tests that need another port change a copy.
const HostKeyChange CHANGE{"192.168.8.1", 22, "SHA256:uNiHPMdf2Mn0Zr6PZ1rXo0cnNXBC4v1kJqRtkLxh0nE",
                           "SHA256:2pw0T1jVv0kqrCcmYwO9Lp0Y9m3r8WdBfTtkQ+7mO/A",
                           "ssh-ed25519 AAAA"};

// The hook that replaces the dialog outlives a single test, so the fixture clears it after each
// one.
class HostKeyDialog : public ::testing::Test {
protected:
    void SetUp() override { assistant::init_resources(); }
    // An empty function removes the hook. Without this, a hook left behind would be called in a
    // later test, with references to locals of a test that has ended.
    void TearDown() override { assistant::set_host_key_confirmation({}); }
};

TEST_F(HostKeyDialog, NamesTheUnitBothCausesAndBothFingerprints) {
    struct Row {
        uint16_t port;
        const char* address;
    };
    for (const Row& r : {Row{22, "192.168.8.1 has"}, Row{10022, "192.168.8.1:10022 has"}}) {
        HostKeyChange change = CHANGE;
        change.port = r.port;
        Host_key_changed dialog(nullptr, change);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        const QString message = dialog.ui.message_label->text();
        EXPECT_TRUE(message.contains(QLatin1String(r.address))) << message.toStdString();
        // simplified() turns line breaks and runs of spaces into single spaces, so the phrases
        // below match wherever the message text is broken.
        const QString plain = message.simplified();
        EXPECT_TRUE(plain.contains("has changed since this computer first contacted it"));
        EXPECT_TRUE(plain.contains("the unit was reset or replaced"));
        EXPECT_TRUE(plain.contains("another device is posing as it"));
        EXPECT_EQ(dialog.ui.recorded_fingerprint->text().toStdString(),
                  change.recorded_fingerprint);
        EXPECT_EQ(dialog.ui.new_fingerprint->text().toStdString(), change.new_fingerprint);
        // Enter in a QDialog presses the default button, so this property decides what a hasty key
        // press answers.
        EXPECT_TRUE(dialog.ui.cancelButton->isDefault());
        EXPECT_EQ(dialog.ui.cancelButton->text(), "Cancel");
        EXPECT_FALSE(dialog.ui.acceptButton->isDefault());
        pages_test::screenshot(&dialog, QStringLiteral("host_key_changed_port_%1").arg(r.port));
    }
}

// Cancel is what every key does; only the explicit button accepts.
TEST_F(HostKeyDialog, EnterEscapeAndCancelRejectOnlyTheButtonAccepts) {
    struct Row {
        const char* name;
        std::function<void(Host_key_changed&)> act;
        int result;
    };
    const Row rows[] = {
        {"Enter", [](Host_key_changed& d) { QTest::keyClick(&d, Qt::Key_Enter); },
         QDialog::Rejected},
        {"Return", [](Host_key_changed& d) { QTest::keyClick(&d, Qt::Key_Return); },
         QDialog::Rejected},
        {"Escape", [](Host_key_changed& d) { QTest::keyClick(&d, Qt::Key_Escape); },
         QDialog::Rejected},
        {"Cancel",
         [](Host_key_changed& d) { QTest::mouseClick(d.ui.cancelButton, Qt::LeftButton); },
         QDialog::Rejected},
        {"replace",
         [](Host_key_changed& d) { QTest::mouseClick(d.ui.acceptButton, Qt::LeftButton); },
         QDialog::Accepted},
    };
    for (const Row& r : rows) {
        Host_key_changed dialog(nullptr, CHANGE);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        dialog.activateWindow();
        r.act(dialog);
        // A new QDialog already has result 0, which is Rejected. The rejecting rows would
        // therefore pass on the result alone even if the key did nothing; that the dialog has
        // closed shows that it was answered.
        EXPECT_FALSE(dialog.isVisible()) << r.name;
        EXPECT_EQ(dialog.result(), r.result) << r.name;
    }
}

// The real modal dialog runs when no hook is installed: Enter on open gives "no".
TEST_F(HostKeyDialog, ConfirmRunsTheModalDialogAndItsAnswer) {
    for (const bool press_replace : {false, true}) {
        // The call under test blocks in the modal dialog's event loop, so the answer is queued
        // first and runs once that loop is turning. The assertion inside returns from the lambda
        // only, not from the test.
        QTimer::singleShot(0, [press_replace] {
            auto* dialog = qobject_cast<Host_key_changed*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            if (press_replace) {
                QTest::mouseClick(dialog->ui.acceptButton, Qt::LeftButton);
            } else {
                QTest::keyClick(dialog, Qt::Key_Enter);
            }
        });
        EXPECT_EQ(assistant::confirm_new_host_key(nullptr, CHANGE), press_replace);
    }
    // With a hook installed its return value is the answer, and the recorded fingerprint shows
    // that it was asked exactly once, about the change passed in.
    std::vector<std::string> asked;
    assistant::set_host_key_confirmation([&](QWidget*, const HostKeyChange& c) {
        asked.push_back(c.new_fingerprint);
        return true;
    });
    EXPECT_TRUE(assistant::confirm_new_host_key(nullptr, CHANGE));
    EXPECT_EQ(asked, std::vector<std::string>{CHANGE.new_fingerprint});
}

// ---- a simulated main unit that was reset ----

const QString OWNER_EMAIL = QStringLiteral("owner@example.com");
const QString PASSWORD = QStringLiteral("unit-secret");
// The login name is the SHA-1 of the owner's email as 40 lower-case hex digits. It is built from
// OWNER_EMAIL during static initialisation, so it must stay below that constant in this file.
const QString USER = QString::fromLatin1(
    QCryptographicHash::hash(OWNER_EMAIL.toUtf8(), QCryptographicHash::Sha1).toHex());

// A file that cannot be opened reads as an empty string, the same as an empty file.
QString read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The fingerprint that the simulator logs for its unit, as its SSH library computes it.
QString logged_fingerprint(test::UnitsimProcess& sim) {
    // The pattern is tied to the unit called "main" and captures the run of non-space characters
    // after "host key".
    static const QRegularExpression line(
        QStringLiteral("^main: ssh listening on .*host key (\\S+)"));
    // The first match wins, so telling the new key from the old relies on the simulator's output
    // starting afresh when the key is replaced.
    for (const QString& l : sim.output_lines())
        if (const auto m = line.match(l); m.hasMatch())
            return m.captured(1);
    return {};
}

TEST_F(HostKeyDialog, ReplacedMainUnitCancelChangesNothingAcceptLetsTheSessionIn) {
    test::PrivateHome home;
    // A free port, fixed for both runs, so the client meets the same entry again.
    const quint16 port = qrxv2::compat::TcpListener::listen(QStringLiteral("127.0.0.1"), 0).port();
    test::UnitsimProcess sim(test::mesh_of({test::mesh_unit("main", "master", "K7", "1.0",
                                                            {{"ip", "127.0.0.1"},
                                                             {"qrx_port", port},
                                                             {"password", PASSWORD},
                                                             {"owner_email", OWNER_EMAIL},
                                                             {"reboot_seconds", 0}})}));
    sim.start();
    // The application object is a temporary, destroyed at the end of the statement, so no session
    // stays open between calls. A refused login shows as an exception from its constructor.
    auto log_in = [&] {
        qrxv2::QRXApplication(QStringLiteral("127.0.0.1"), port, USER, PASSWORD, 10);
    };
    // This first contact records the unit's key in the private home; without that entry the later
    // key would have nothing to differ from.
    ASSERT_NO_THROW(log_in());
    const QString first_key = logged_fingerprint(sim);

    sim.give_new_host_key("main");
    const QString new_key = logged_fingerprint(sim);
    ASSERT_NE(first_key, new_key);
    HostKeyChange change;
    try {
        log_in();
        FAIL() << "the changed unit was let in";
    } catch (const qrxv2::compat::HostKeyError& e) {
        change = e.change();
    }
    // Taken after the refused login, so a later difference can come only from the answers given
    // below.
    const QString store_before = read_all(home.known_hosts());

    // Cancel has to come first: accepting replaces the recorded key, after which the login
    // expected to fail would succeed.
    for (const bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "accepted" : "cancelled");
        Host_key_changed dialog(nullptr, change);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        EXPECT_TRUE(
            dialog.ui.message_label->text().contains(QStringLiteral("127.0.0.1:%1").arg(port)));
        EXPECT_EQ(dialog.ui.recorded_fingerprint->text(), first_key);
        EXPECT_EQ(dialog.ui.new_fingerprint->text(), new_key);
        if (accept) {
            QTest::mouseClick(dialog.ui.acceptButton, Qt::LeftButton);
        } else {
            pages_test::screenshot(&dialog, QStringLiteral("host_key_changed_simulated_unit"));
            QTest::keyClick(&dialog, Qt::Key_Escape);
        }
        // Fatal on a wrong answer, because the branch below would otherwise change the store on
        // the strength of it.
        ASSERT_EQ(dialog.result() == QDialog::Accepted, accept);
        if (accept) {
            // Accepting only sets the dialog's result; the store changes through this separate
            // call.
            qrxv2::KnownHostsStore().replace_key(change);  // as the login does
        } else {
            EXPECT_THROW(log_in(), qrxv2::compat::HostKeyError);
            EXPECT_EQ(read_all(home.known_hosts()), store_before);
        }
    }
    // Must be checked before the next login, which adds the one accepted line counted below.
    EXPECT_EQ(sim.count_lines("login accepted"), 0) << "no password went to the changed unit";
    EXPECT_NE(read_all(home.known_hosts()), store_before);
    ASSERT_NO_THROW(log_in());
    // The simulator is a separate process whose output arrives with a delay, so the line is
    // awaited before it is counted.
    EXPECT_TRUE(sim.wait_for_line("login accepted"));
    EXPECT_EQ(sim.count_lines("login accepted"), 1) << "one login: the accepted one";
    EXPECT_TRUE(read_all(home.known_hosts()).contains(QString::fromStdString(change.new_key)));
    EXPECT_TRUE(sim.stop());
}

}  // namespace
