// Every kept fuzz input runs through its target in the ordinary builds (and so under ASan+UBSan
// and TSan as well): the corpus that the fuzzers grew, and each input that once broke something,
// kept under regressions/ for good.
#include "fuzz_target.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const QString FUZZ_DIR = QStringLiteral(SARN_SOURCE_DIR "/tests/fuzz");

QFileInfoList inputs_of(const QString& target) {
    QFileInfoList inputs;
    for (const QString& kind : {QStringLiteral("corpus"), QStringLiteral("regressions")}) {
        const QDir dir(FUZZ_DIR + QLatin1Char('/') + kind + QLatin1Char('/') + target);
        inputs += dir.entryInfoList(QDir::Files, QDir::Name);
    }
    return inputs;
}

class FuzzReplay : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzReplay, EveryKeptInputRunsClean) {
    const auto target = fuzz::targets().find(GetParam());
    ASSERT_NE(target, fuzz::targets().end()) << "no fuzz target named " << GetParam();
    const QFileInfoList inputs = inputs_of(QString::fromStdString(GetParam()));
    ASSERT_FALSE(inputs.isEmpty())
        << "no kept inputs for " << GetParam() << " under " << FUZZ_DIR.toStdString();
    for (const QFileInfo& input : inputs) {
        QFile file(input.filePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << input.filePath().toStdString();
        const QByteArray bytes = file.readAll();
        try {
            target->second(reinterpret_cast<const uint8_t*>(bytes.constData()),
                           size_t(bytes.size()));
        } catch (const fuzz::InvariantBroken& broken) {
            ADD_FAILURE() << input.filePath().toStdString() << ": " << broken.what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         ::testing::Values("qsn_receive", "qrx_receive", "qrx_session",
                                           "unit_info"),
                         [](const auto& info) { return info.param; });

}  // namespace
