// The sanitizer builds run the widget tests with suppressions for the platform libraries (see
// sanitizer_suppressions.cpp) and without OpenGL. This proves that they still report this
// project's own faults under exactly those conditions: the test runs its own program again, with
// a window shown, for one deliberate fault each, and expects the sanitizer's report naming the
// faulty function. Builds without a sanitizer skip it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QTest>

#include <thread>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr const char* SANITIZER = "address";
#elif defined(__SANITIZE_THREAD__)
constexpr const char* SANITIZER = "thread";
#else
constexpr const char* SANITIZER = "";
#endif

// The child cases run only when the canary test asks for them (GoogleTest's disabled cases).
void show_a_window() {
    QLabel window(QStringLiteral("canary"));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
}

void* volatile kept_pointer = nullptr;

[[gnu::noinline]] void sarn_canary_leak() {
    kept_pointer = new char[100];
    kept_pointer = nullptr;  // the only pointer to the allocation is gone
}

int unguarded_counter = 0;

[[gnu::noinline]] void sarn_canary_race() {
    std::thread other([] { ++unguarded_counter; });
    ++unguarded_counter;
    other.join();
}

QString run_child(const QString& name) {
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=SanitizerCanaryChild.DISABLED_%1").arg(name)});
    if (!child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished();
    }
    return QString::fromUtf8(child.readAll());
}

}  // namespace

TEST(SanitizerCanaryChild, DISABLED_Leak) {
    show_a_window();
    sarn_canary_leak();
}

TEST(SanitizerCanaryChild, DISABLED_Race) {
    show_a_window();
    sarn_canary_race();
}

TEST(SanitizerCanary, ADeliberateFaultOfOursIsReported) {
    const QString sanitizer = QString::fromLatin1(SANITIZER);
    if (sanitizer.isEmpty())
        GTEST_SKIP() << "a build without a sanitizer";
    struct Row {
        QString child, report, function;
    };
    const QList<Row> rows =
        sanitizer == QStringLiteral("address")
            ? QList<Row>{{QStringLiteral("Leak"),
                          QStringLiteral("LeakSanitizer: detected memory leaks"),
                          QStringLiteral("sarn_canary_leak")}}
            : QList<Row>{{QStringLiteral("Race"), QStringLiteral("ThreadSanitizer: data race"),
                          QStringLiteral("sarn_canary_race")}};
    for (const Row& row : rows) {
        const QString output = run_child(row.child);
        EXPECT_TRUE(output.contains(row.report) && output.contains(row.function))
            << row.child.toStdString() << ":\n"
            << output.toStdString();
    }
}
