#pragma once
// Shared fixtures of the scan, import and update page tests: a ticker clock the test drives, the
// console captured as lines, a fresh SSH host-key store, screenshots, and finding the page that
// a run of the wizard has reached (every page nests inside the one before it).
#include <QApplication>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>

#include "support/temp_dir.h"
#include "wizard/clock.h"

// Failure messages show texts as text (GoogleTest finds these by argument-dependent lookup).
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& texts, std::ostream* out) {
    *out << "{\n";
    for (const QString& text : texts) *out << "  \"" << text.toStdString() << "\"\n";
    *out << "}";
}

namespace pages_test {

// A ticker clock that does not sleep: each sleep_for waits until the test grants a tick, or
// returns at once once the clock runs free. Installed for the tickers while it lives.
class TestClock : public wizard::Clock {
public:
    enum class Mode { held, free };
    explicit TestClock(Mode mode);
    ~TestClock() override;

    void sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override;

    // Lets `ticks` held sleeps return.
    void release(int ticks);
    void run_free();
    // Sleeps that have returned, and their total duration.
    int sleeps() const;
    std::chrono::milliseconds slept() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable_any granted_;
    bool free_;
    int permits_ = 0;
    int sleeps_ = 0;
    std::chrono::milliseconds slept_{0};
};

// Ends a test's run of the wizard: a held clock is let go and every worker (scan, uploads) has
// ended before the pages, the mesh and the files that the test declared before it go.
class WorkersEnded {
public:
    explicit WorkersEnded(TestClock& clock) : clock_(clock) {}
    ~WorkersEnded();
    WorkersEnded(const WorkersEnded&) = delete;
    WorkersEnded& operator=(const WorkersEnded&) = delete;

private:
    TestClock& clock_;
};

// Standard output and standard error of this process, redirected into files while it lives.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Lines written so far; the test framework's own lines are left out of the output lines.
    QStringList output_lines() const;
    QStringList error_lines() const;

private:
    test::TempDir dir_;
    int saved_stdout_ = -1;
    int saved_stderr_ = -1;
};

// Points the SSH known-hosts store at an empty folder: every simulated mesh makes new host keys.
class FreshKnownHosts {
public:
    FreshKnownHosts();

private:
    test::TempDir dir_;
};

// Drags a file whose drag text is `text` over a drop area (the viewport of a page's fileView)
// and, when the area accepts it, drops it there, as the platform does. True when accepted.
bool drag_over(QWidget* area, const QString& text);
bool drag_and_drop(QWidget* area, const QString& text);

// Saves the window of `page` under SARN_BINARY_DIR/screenshots/pages/<name>.png.
void screenshot(QWidget* page, const QString& name);

// The page of type Page inside `root` (or `root` itself); nullptr while there is none.
template <class Page>
Page* page_of(QWidget* root) {
    if (auto* self = qobject_cast<Page*>(root))
        return self;
    return root->findChild<Page*>();
}

// Processes GUI events until `condition` holds; false when it still does not after the limit,
// which only guards against a hang (nothing here measures speed).
bool wait_until(const std::function<bool()>& condition, int limit_ms = 240'000);

// Processes events until the page of type Page appears inside `root`; nullptr after the limit.
template <class Page>
Page* wait_for_page(QWidget* root, int limit_ms = 240'000) {
    wait_until([root] { return page_of<Page>(root) != nullptr; }, limit_ms);
    return page_of<Page>(root);
}

// Makes `window` the active window and waits for it. Tests run side by side on
// one X server without a window manager, where the window that asked last holds the focus, so
// the request is made again while another test's window takes it away (up to 30 s in all).
bool activate(QWidget* window);

}  // namespace pages_test
