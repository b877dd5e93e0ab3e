// What ./run and ./test install: no package of theirs brings a system service that would start at
// the next boot (the SSH servers of the interoperation tests are unpacked into the build tree,
// never installed). Checked against the package database of this machine.
#include <gtest/gtest.h>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

namespace {

// Prints "<package> <service files>" for every listed package that is installed, is not part of
// every Debian system (Essential), and ships a systemd unit or an init script.
const char* const SERVICES_OF_LISTED_PACKAGES = R"SCRIPT(
source scripts/packages.sh
for p in "${SARN_PACKAGES[@]}" "${SARN_TEST_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || continue
  [ "$(dpkg-query -W -f='${Essential}' "$p")" = yes ] && continue
  files=$(dpkg -L "$p" | grep -E '^/(usr/)?lib/systemd/system/[^/]+\.(service|socket)$|^/etc/init\.d/' | tr '\n' ' ')
  [ -n "$files" ] && echo "$p $files"
done
echo listed: "${SARN_PACKAGES[@]}" "${SARN_TEST_PACKAGES[@]}"
)SCRIPT";

TEST(Packages, NoneThatRunOrTestInstallBringsASystemService) {
    if (QStandardPaths::findExecutable(QStringLiteral("dpkg-query")).isEmpty())
        GTEST_SKIP() << "not a Debian system";
    QProcess bash;
    bash.setWorkingDirectory(QStringLiteral(SARN_SOURCE_DIR));
    bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), SERVICES_OF_LISTED_PACKAGES});
    ASSERT_TRUE(bash.waitForFinished(60000));
    const QString out = QString::fromLocal8Bit(bash.readAllStandardOutput());
    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty()) << bash.readAllStandardError().toStdString();
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("listed: build-essential")))
        << out.toStdString();
    EXPECT_EQ(lines.size(), 1) << "packages with a system service:\n" << out.toStdString();
}

}  // namespace
