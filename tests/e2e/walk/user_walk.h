#pragma once
// One walk through the wizard, as a user would make it: start the simulated mesh, start the
// assistant, log in with the owner's account, scan, choose the image in the file dialog, update,
// read the reboot notice and (when asked) press "Update Again". Every page is photographed; at
// the end every unit's stored image is set against the chosen one.
#include "firmware_image.h"
#include "line_process.h"
#include "mesh_plan.h"
#include "page_signature.h"
#include "walk_options.h"

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QWindow>
#include <initializer_list>
#include <memory>

namespace walk {

class UserWalk {
public:
    explicit UserWalk(WalkOptions options);
    ~UserWalk();

    // 0: the walk went through and every unit ended as expected; 3: it went through but some
    // unit did not. A step that cannot be done throws WalkError.
    int run();

private:
    struct Shown {
        WId window = 0;
        QImage picture;
        const PageSignature* page = nullptr;
    };

    void prepare();
    void start_mesh();
    void start_assistant();
    void log_in();
    // False when the scan found no unit to update (the page offers only another scan).
    bool scan();
    void import_image();
    void update();
    void update_again();
    int finish();

    // Waits until the assistant shows one of `pages`; takes its screenshot.
    Shown wait_for(std::initializer_list<const PageSignature*> pages, int timeout_ms);
    void photograph(const QImage& picture, const QString& name);
    WId wait_for_window(const QString& title, int timeout_ms);
    // Lets the child processes' output in and waits, without hanging on either.
    void pause(int ms);
    // Moves the pointer off the buttons, so the screenshots show them unhovered.
    void park_pointer(const Shown& shown);
    // Presses the widget at `point` of the page: a click, or (walking by the keyboard) `keys`
    // after the focus ring has been found on the page.
    void press(const Shown& shown, QPoint point, const QStringList& keys);
    // Walking by the keyboard: the page's picture shows the focus ring (recorded in the report).
    void expect_focus_ring(const QImage& picture, const QString& page);
    void say(const QString& line);

    WalkOptions options_;
    QDir out_;
    QDir shots_;
    QString state_dir_;
    MeshPlan plan_;
    ImageFacts image_;
    std::unique_ptr<LineProcess> mesh_;
    std::unique_ptr<LineProcess> assistant_;
    QJsonArray screenshots_;
    QJsonObject focus_rings_;
    QStringList missed_pages_;
    int shot_number_ = 0;
    bool reached_reboot_notice_ = false;
    bool restarted_to_login_ = false;
};

}  // namespace walk
