/*
 * Puts a page test in control of what the wizard would otherwise take from its surroundings:
 * ticker time, console output, drags and waiting. TestClock installs itself as the tickers' clock,
 * and threads block in sleep_for until release() or run_free() changes the state they share under
 * one mutex. WorkersEnded has to be destroyed before its clock, because it frees that clock and
 * then joins the workers. ConsoleCapture points the two standard descriptors at files in a
 * temporary folder and rereads those files for each query, so its results accumulate from
 * construction on.
 */
#include "pages_support.h"

#include "worker_threads.h"

#include "wizard/known_hosts_location.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#define sarn_dup _dup
#define sarn_dup2 _dup2
#define sarn_close _close
#else
#include <unistd.h>
#define sarn_dup dup
#define sarn_dup2 dup2
#define sarn_close close
#endif

namespace pages_test {

// ---------------------------------------------------------------------------------------------
TestClock::TestClock(Mode mode) : free_(mode == Mode::free) {
    wizard::set_ticker_clock(this);
}

// Sleepers are let go before the clock is uninstalled, but they are not waited for; WorkersEnded
// does that, which is why tests declare it after the clock.
TestClock::~TestClock() {
    run_free();
    wizard::set_ticker_clock(nullptr);
}

// The wait yields the predicate's value, so a stop request cuts the sleep short only while the
// clock is held and no permit is left. A held clock spends one permit per sleep, a free one spends
// none. The requested duration is only added up, not waited for.
void TestClock::sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // A ticker being torn down returns at once, without a tick.
    if (!granted_.wait(lock, stop, [this] { return free_ || permits_ > 0; }))
        return;
    if (!free_)
        --permits_;
    ++sleeps_;
    slept_ += duration;
}

void TestClock::release(int ticks) {
    std::lock_guard lock(mutex_);
    // Permits add up and are kept while nobody waits: after release(2) on a held clock, the next
    // two sleeps return at once.
    permits_ += ticks;
    granted_.notify_all();
}

void TestClock::run_free() {
    std::lock_guard lock(mutex_);
    free_ = true;
    granted_.notify_all();
}

int TestClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

std::chrono::milliseconds TestClock::slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
}

WorkersEnded::~WorkersEnded() {
    // Comes before the join, since a ticker waiting for a permit that nobody will grant could keep
    // the join from ending.
    clock_.run_free();
    assistant::join_all_workers();
}

// ---------------------------------------------------------------------------------------------
namespace {

// Returns a duplicate of the old descriptor, which restore() must put back and close. The flush
// comes first so that text already buffered reaches the old target. After dup2 the file is open
// under fd too, so closing the FILE does not end the redirection.
int redirect(std::FILE* stream, int fd, const QString& path) {
    std::fflush(stream);
    const int saved = sarn_dup(fd);
    std::FILE* file = std::fopen(QFile::encodeName(path).constData(), "wb");
    sarn_dup2(fileno(file), fd);
    std::fclose(file);
    return saved;
}

void restore(std::FILE* stream, int fd, int saved) {
    // Text still buffered belongs to the capture, so it goes into the file before fd changes back.
    std::fflush(stream);
    sarn_dup2(saved, fd);
    sarn_close(saved);
}

QStringList lines_of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // A final newline leaves an empty last piece, and so does an empty file; dropping it makes two
    // written lines give two entries.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

bool is_framework_line(const QString& line) {
    static const QRegularExpression framework(
        QStringLiteral(R"(^(\[ *(RUN|OK|FAILED|PASSED|SKIPPED|DISABLED|=+|-+) *\]|Note: ))"));
    return framework.match(line).hasMatch();
}

}  // namespace

ConsoleCapture::ConsoleCapture() {
    saved_stdout_ = redirect(stdout, fileno(stdout), dir_.file(QStringLiteral("stdout")));
    saved_stderr_ = redirect(stderr, fileno(stderr), dir_.file(QStringLiteral("stderr")));
}

ConsoleCapture::~ConsoleCapture() {
    // Both streams are restored before the replay, which would otherwise go into the very files
    // being read. The folder is a member, so it still exists here.
    restore(stdout, fileno(stdout), saved_stdout_);
    restore(stderr, fileno(stderr), saved_stderr_);
    // What the test printed stays visible in its log.
    for (const QString& line : lines_of(dir_.file(QStringLiteral("stdout"))))
        std::printf("%s\n", line.toUtf8().constData());
    for (const QString& line : lines_of(dir_.file(QStringLiteral("stderr"))))
        std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
    std::fflush(stderr);
}

QStringList ConsoleCapture::output_lines() const {
    // Output to a file is buffered in full, so without the flush the latest lines would be
    // missing.
    std::fflush(stdout);
    QStringList lines;
    for (const QString& line : lines_of(dir_.file(QStringLiteral("stdout"))))
        if (!is_framework_line(line))
            lines << line;
    return lines;
}

QStringList ConsoleCapture::error_lines() const {
    std::fflush(stderr);
    return lines_of(dir_.file(QStringLiteral("stderr")));
}

// ---------------------------------------------------------------------------------------------
FreshKnownHosts::FreshKnownHosts() {
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir_.path()));
    qputenv("APPDATA", QFile::encodeName(dir_.path()));
    wizard::use_shared_known_hosts();
}

// ---------------------------------------------------------------------------------------------
bool drag_over(QWidget* area, const QString& text) {
    QMimeData data;
    data.setText(text);
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &enter);
    // Drag events start out ignored, so this is true only if the area's handler accepted the
    // entry.
    return enter.isAccepted();
}

bool drag_and_drop(QWidget* area, const QString& text) {
    // Qt delivers the drop to the widget that accepted the drag's entry.
    if (!drag_over(area, text))
        return false;
    QMimeData data;
    data.setText(text);
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &drop);
    return true;
}

void screenshot(QWidget* page, const QString& name) {
    const QString dir = QStringLiteral(SARN_BINARY_DIR "/screenshots/pages");
    QDir().mkpath(dir);
    // Lets pending layout and paint events run, so the picture shows the page's current state.
    QApplication::processEvents();
    page->window()->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

bool wait_until(const std::function<bool()>& condition, int limit_ms) {
    QDeadlineTimer deadline(limit_ms);
    // The condition is checked before the deadline, so one that already holds succeeds even with a
    // limit of 0. The short sleep keeps the loop from spinning when no events are pending.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

bool activate(QWidget* window) {
    for (int attempt = 0; attempt < 30; ++attempt) {
        window->activateWindow();
        if (QTest::qWaitForWindowActive(window, 1000))
            return true;
    }
    return false;
}

}  // namespace pages_test
