#pragma once
// The firmware file import pages: choose or drop a ".bin" file, then a short animation that leads
// on to the update page. Nothing here reads the file; the uploads do.
#include "ui_import.h"
#include "ui_import_progress.h"

#include "wizard/ticker.h"

#include <QWidget>
#include <memory>

class QDragMoveEvent;
class QDropEvent;

class Import_bin : public QWidget {
    Q_OBJECT
public:
    Import_bin();

    void file_error_show();
    void file_error_hide();
    // On to a new import progress page, whose animation starts at once.
    void to_next_widget();

    Ui::Import ui;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();

private:
    // Drag enter, and each move after it, get the same test.
    void file_dragEnterEvent(QDragMoveEvent* event);
    void file_dropEvent(QDropEvent* event);
};

class Import_progress : public QWidget {
    Q_OBJECT
public:
    Import_progress();
    ~Import_progress() override;

    // Sets the bar to 0 and starts the ticker on a thread of its own.
    void import_progress_run();

    int sec = 10;
    Ui::Import_progress ui;

signals:
    void sec_signal();

private slots:
    void wait_to_next();

private:
    std::unique_ptr<wizard::Ticker> ticker_;
};
