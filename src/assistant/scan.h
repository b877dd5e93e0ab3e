#pragma once
// The unit scan pages: an invitation to scan, the progress page that runs the scan beside its
// ticker, and the two result pages (units found, or none).
#include "ui_scan.h"
#include "ui_scan_again.h"
#include "ui_scan_found.h"
#include "ui_scan_progress.h"

#include "wizard/ticker.h"
#include "wizard/trust.h"
#include "worker_threads.h"

#include <QLabel>
#include <QWidget>
#include <atomic>
#include <memory>

namespace assistant {
// 0 while a scan runs, 1 once the scan worker has finished; the ticker stops early on it.
extern std::atomic<int> scan_progress_finished;

// What the result page says of the units new to the account's roster: how many, and the first
// addresses; empty when none is new.
QString new_units_text(const QList<wizard::NewUnit>& units);
}  // namespace assistant

// The pages, like the login window, are named after their forms.

class Scan : public QWidget {
    Q_OBJECT
public:
    Scan();
    Ui::Scan ui;

private slots:
    void on_pushButton_clicked();
};

class Scan_progress : public QWidget {
    Q_OBJECT
public:
    Scan_progress();
    ~Scan_progress() override;

    // Starts the ticker on a thread of its own.
    void scan_progress_run();
    // Starts the scan worker beside the ticker.
    void scan_re_backstage();

    // The count of updatable units (the main unit and every satellite seen so far), stored in the
    // wizard state's device_model_num. GUI thread, after the scan worker has finished.
    static int get_scan_model_num();

    int sec = 20;
    Ui::Scan_progress ui;

signals:
    void sec_signal();
    void scan_finished_signal();

private slots:
    void ticker_ended();
    void scan_ended();

private:
    void scan_in_backstage();
    // The result step: runs once both the ticker and the scan have ended.
    void wait_to_next();

    bool ticker_has_ended_ = false;
    bool scan_has_ended_ = false;
    // Written by the scan worker before it raises scan_progress_finished; read after.
    int scan_count_ = 0;
    QList<wizard::NewUnit> new_units_;
    // The scan worker reports to this page: a page that goes waits for it (a scan is bounded by
    // its discovery's time-outs).
    assistant::WorkerHandle scan_worker_;
    // Last, so that it stops (and its hooks, which use the page, end) before the rest goes.
    std::unique_ptr<wizard::Ticker> ticker_;
};

class Scan_found : public QWidget {
    Q_OBJECT
public:
    Scan_found();
    Ui::Scan_found ui;

    // Says which of the units found are new to the account's roster (nothing when none is).
    void show_new_units(const QList<wizard::NewUnit>& units);
    QLabel* new_units_label() const { return new_units_label_; }

private slots:
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();

private:
    QLabel* new_units_label_ = nullptr;
};

class Scan_again : public QWidget {
    Q_OBJECT
public:
    Scan_again();
    Ui::Scan_again ui;

private slots:
    void on_pushButton_clicked();
};
