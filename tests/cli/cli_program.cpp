#include "cli_program.h"

#include "report_schema.h"

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QVector>

namespace test {

namespace {

// A whole run against a small mesh takes seconds, one against a hundred units somewhat more; a
// hung program is stopped here.
constexpr int PROGRAM_TIME_LIMIT_MS = 180000;
constexpr int WAIT_SLICE_MS = 100;

bool acts_on_terminal(uint c) {
    return (c < 0x20 && c != '\n') || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x061C ||
           c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

QString terminal_control_in(const QByteArray& bytes) {
    const QVector<uint> points = QString::fromUtf8(bytes).toUcs4();
    for (int i = 0; i < points.size(); ++i) {
        if (acts_on_terminal(points[i]))
            return QStringLiteral("U+%1 at character %2")
                .arg(points[i], 4, 16, QLatin1Char('0'))
                .arg(i);
    }
    return {};
}

Program run_program(const QStringList& args, const QByteArray& input, const RunOptions& options) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), options.data);
    for (const QString& pair : options.environment)
        env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    p.setProcessEnvironment(env);
    if (!options.stdout_file.isEmpty())
        p.setStandardOutputFile(options.stdout_file);
    p.start(QStringLiteral(SARN_CLI_PATH), args);
    p.write(input);
    p.closeWriteChannel();
    Program r;
    bool ended = false;
    if (options.while_waiting) {
        QElapsedTimer waited;
        waited.start();
        while (!ended && waited.elapsed() < PROGRAM_TIME_LIMIT_MS) {
            ended = p.waitForFinished(WAIT_SLICE_MS) || p.state() == QProcess::NotRunning;
            options.while_waiting();
        }
    } else {
        ended = p.waitForFinished(PROGRAM_TIME_LIMIT_MS);
    }
    if (!ended) {
        p.kill();
        p.waitForFinished();
        r.err = "the program did not end in time\n";
    } else if (p.exitStatus() == QProcess::NormalExit) {
        r.exit_code = p.exitCode();
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError() + r.err;
#ifdef _WIN32
    // Windows writes a text stream's line ends as CR LF: the platform's, not the program's text.
    r.out.replace("\r\n", "\n");
    r.err.replace("\r\n", "\n");
#endif
    // In the sanitizer builds the program reports its own faults here.
    EXPECT_FALSE(r.err.contains("Sanitizer") || r.err.contains("runtime error:"))
        << r.err.toStdString();
    // Standard error is never a terminal here: plain lines, no escape sequences; and nothing a
    // unit said reaches either stream in a form a terminal would act on.
    EXPECT_EQ(terminal_control_in(r.err), QString()) << r.err.toStdString();
    EXPECT_EQ(terminal_control_in(r.out), QString()) << r.out.toStdString();
    return r;
}

Program run_program(const QStringList& args, const QByteArray& input, const QString& data) {
    return run_program(args, input, RunOptions{data});
}

QJsonObject checked_report(const QByteArray& out) {
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(out, &parse);
    EXPECT_EQ(parse.error, QJsonParseError::NoError) << out.toStdString();
    const QStringList broken = schema_violations(doc.object(), report_schema());
    EXPECT_TRUE(broken.isEmpty()) << broken.join('\n').toStdString() << "\n" << out.toStdString();
    return doc.object();
}

QString error_kind(const QJsonObject& report) {
    return report["error"].isNull() ? QString() : report["error"]["kind"].toString();
}

QByteArray image_bytes(int size) {
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i) b[i] = char((unsigned(i) * 7919u + (unsigned(i) >> 9)) & 0xFFu);
    return b;
}

QString md5_hex(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// A well-formed ed25519 public key that no simulated unit has.
QByteArray foreign_key_line(int port) {
    QByteArray blob;
    const QByteArray type = "ssh-ed25519";
    auto put = [&](const QByteArray& field) {
        const quint32 n = quint32(field.size());
        blob += char(n >> 24);
        blob += char(n >> 16);
        blob += char(n >> 8);
        blob += char(n);
        blob += field;
    };
    put(type);
    put(QByteArray(32, '\x5a'));
    return "[127.0.0.1]:" + QByteArray::number(port) + " ssh-ed25519 " + blob.toBase64() + "\n";
}

}  // namespace test
