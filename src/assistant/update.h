#pragma once
// The end of the wizard: the update page that names the chosen file, the run that uploads it to
// every updatable unit (satellites at once, the main unit last), and the reboot notice.
#include "ui_update.h"
#include "ui_update_progress.h"
#include "ui_update_reboot.h"

#include "wizard/run_image.h"
#include "wizard/ticker.h"
#include "wizard/trust.h"
#include "wizard/update_plan.h"
#include "wizard/update_run.h"

#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QDragMoveEvent;
class QLabel;
class QDropEvent;

namespace assistant {
// "File <name> imported.", broken into two lines when it is longer than 48 characters.
QString file_name_label_text(const QString& firmware_path);
}  // namespace assistant

class Update : public QWidget {
    Q_OBJECT
public:
    Update();

    // Shows the wizard state's firmware file in the file-name label.
    void update_bin_filename();

    Ui::Update ui;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void on_pushButton_clicked();

private:
    void show_image_problem(const QString& text);
    void on_label_4_pressed();
    void file_dragEnterEvent(QDragMoveEvent* event);
    void file_dropEvent(QDropEvent* event);

    QLabel* image_problem_ = nullptr;  // hidden until "Update" finds the image unusable
};

class Update_progress : public QWidget {
    Q_OBJECT
public:
    Update_progress();
    ~Update_progress() override;

    // Starts the ticker, which paces the bar over the run's time limit, on a thread of its own.
    void update_progress_run();
    // The image the run sends, taken when "Update" was pressed (without one, every upload fails).
    void use_image(std::shared_ptr<const wizard::RunImage> image);
    // Starts the run of the trust step's plan: the satellites' uploads, then the main unit's when
    // the run says. The units refused there are not in the run; the notice names them.
    void update_re_device(const wizard::TrustStep& trust);

    Ui::Update_progress ui;

signals:
    // The run is over (queued from the thread that ended it).
    void sec_signal();

public slots:
    // The bar at 100, then the reboot notice after a short pause.
    void wait_to_next();

private:
    // The run outlives the page: uploads still running when the notice is shown go on.
    std::shared_ptr<wizard::UpdateRun> run_;
    std::shared_ptr<const wizard::RunImage> image_;
    QList<wizard::NewUnit> not_accepted_;
    bool end_shown_ = false;
    // Last, so that it stops (and its hooks, which use the page, end) before the rest goes.
    std::unique_ptr<wizard::Ticker> ticker_;
};

class Update_reboot : public QWidget {
    Q_OBJECT
public:
    Update_reboot();

    // Turns the notice into the report of a run that did not update every unit: it names them,
    // grouped by why. A run that updated every unit leaves the notice as it is.
    void report_run(const std::vector<wizard::PlannedUnit>& units);

    Ui::Update_reboot ui;

private slots:
    void on_pushButton_clicked();
};
