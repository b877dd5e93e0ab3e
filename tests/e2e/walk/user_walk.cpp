/*
 * Plays one user's session against the assistant's real windows: it reads the screen as pixels,
 * sends X pointer and key events, and judges the result by what the simulated units stored. run()
 * fixes the order: folders, plan and image first, then the mesh, then the assistant, then page
 * after page, and the verdict once both children are closed. wait_for() polls until a window
 * matches a page signature and returns the window, its picture and the page; press() acts on that
 * window, and photograph() numbers a picture for the report. Waiting goes through pause(), which
 * also drains both children's pipes. A step that cannot be done throws WalkError, which ends the
 * walk before a report is written.
 */
#include "user_walk.h"

#include "unit_table.h"
#include "x_input.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <cstdio>

namespace walk {

namespace {

const QString WINDOW_TITLE = QStringLiteral("Sarn K7 Update Assistant");
const QString DIALOG_TITLE = QStringLiteral("Open Upgrade File");
// The question about units new to the account's roster, and how long its key exchanges may take
// before it shows (it does not when every unit is known).
const QString NEW_UNITS_TITLE = QStringLiteral("New Sarn units");
constexpr int NEW_UNITS_MS = 8000;
// Its accept button, in the dialog's own coordinates.
const QPoint ACCEPT_NEW_UNITS_BUTTON(130, 306);
// This and the restart line are compared with whole printed lines, so one changed character in
// either program's message leaves wait_for_line() waiting until its time-out.
const QString SIMULATOR_READY = QStringLiteral("sarn-k7-unitsim ready");
const QString RESTART_LINE = QStringLiteral("Please upgrade again");

// Generous bounds that only a broken program reaches: discovery and login take seconds, the
// update run at most its 200 one-second ticks.
constexpr int START_MS = 60000;
constexpr int PAGE_MS = 60000;
// 200 ticks of one second take 200 s, which leaves 100 s for slow machines and for the page to be
// drawn.
constexpr int UPDATE_RUN_MS = 300000;
constexpr int POLL_MS = 50;

// Click targets: the middle of each widget of the forms (x, y inside the page).
const QPoint EMAIL_FIELD(76 + 154, 185 + 10);
const QPoint PASSWORD_FIELD(76 + 137, 245 + 10);
const QPoint LOG_IN_BUTTON(60 + 170, 324 + 20);
const QPoint SCAN_BUTTON(280 + 70, 264 + 20);  // "Scan", and "Next" on the result page
const QPoint CHOOSE_FILE_BUTTON(280 + 70, 327 + 20);
const QPoint UPDATE_BUTTON(290 + 60, 364 + 20);
const QPoint UPDATE_AGAIN_LINK(410 + 42, 248 + 8);
// The focus ring's colour, and how many of its pixels a ring of 2 px around the smallest widget
// that takes the focus (the eye, 24 x 24) has at least.
const QRgb FOCUS_RING = qRgb(0x00, 0x6D, 0x77);
// Four sides of 20 px, 2 px thick, make 160. A square ring with an outer edge of 24 px covers 24 *
// 24 - 20 * 20 = 176 pixels, so up to 16 may differ in colour, at the corners for example.
constexpr int RING_PIXELS = 4 * 20 * 2;
// A corner of the frame with nothing on it.
const QPoint RESTING_PLACE(8, 8);

// Flushed line by line because a stream that leads to a pipe or file is block-buffered: progress
// would otherwise appear late, and out of order with what goes to the other stream.
void flush_line(FILE* stream, const QString& line) {
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stream);
    std::fflush(stream);
}

// Copies the pixels from the X server, so whatever covers the window is in the picture too. It
// needs the running QGuiApplication, whose primary screen is the walk's display.
QImage grab(WId window) {
    return QGuiApplication::primaryScreen()->grabWindow(window).toImage();
}

// Removes one folder the walk made earlier, and nothing else.
void renew_folder(const QDir& parent, const QString& name) {
    QDir folder(parent.filePath(name));
    if (folder.exists() && !folder.removeRecursively())
        throw WalkError("cannot empty " + folder.path().toStdString());
    if (!parent.mkpath(name))
        throw WalkError("cannot make " + folder.path().toStdString());
}

}  // namespace

// Nothing is started here; the processes and folders come with run().
UserWalk::UserWalk(WalkOptions options) : options_(std::move(options)) {}

// Also runs when a step has thrown, so either process may not exist yet. After a full run() both
// are closed already, which close() allows. The assistant goes first, so that it does not see its
// units vanish while it still works.
UserWalk::~UserWalk() {
    if (assistant_)
        assistant_->close();
    if (mesh_)
        mesh_->close();
}

void UserWalk::say(const QString& line) {
    flush_line(stdout, QStringLiteral("walk: ") + line);
}

// The body runs at least once, even for 0 ms, so a call always handles events and takes in output.
// The sleep is cut to the time left: with 20 ms to go it sleeps 20, not 50. Without the pump calls
// a talkative child would block on a full pipe, and its lines would be missing from lines().
void UserWalk::pause(int ms) {
    const QDeadlineTimer deadline(ms);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, POLL_MS);
        if (mesh_)
            mesh_->pump();
        if (assistant_)
            assistant_->pump();
        QThread::msleep(std::min<qint64>(POLL_MS, std::max<qint64>(0, deadline.remainingTime())));
    } while (!deadline.hasExpired());
}

void UserWalk::prepare() {
    if (!QDir().mkpath(options_.out_dir))
        throw WalkError("cannot make " + options_.out_dir.toStdString());
    // Made absolute because paths below it are handed to child programs, and the assistant runs in
    // a working directory of its own.
    out_ = QDir(QFileInfo(options_.out_dir).absoluteFilePath());
    // Only the walk's own folders are emptied; anything else in --out stays.
    for (const QString& name :
         {QStringLiteral("shots"), QStringLiteral("state"), QStringLiteral("home")}) {
        renew_folder(out_, name);
    }
    shots_ = QDir(out_.filePath(QStringLiteral("shots")));
    state_dir_ = out_.filePath(QStringLiteral("state"));

    // Loaded before anything is started, so a bad mesh file or an unknown unit name ends the walk
    // with no process to stop.
    plan_ = load_mesh_plan(options_.mesh, options_.silent_units);
    // The simulator gets this copy and not the file named on the command line, since only the copy
    // carries the silent faults. Leaving the function closes the file, so it is complete on disk
    // before start_mesh() passes its path on.
    QFile mesh(out_.filePath(QStringLiteral("mesh.json")));
    if (!mesh.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        mesh.write(QJsonDocument(plan_.description).toJson()) < 0) {
        throw WalkError("cannot write " + mesh.fileName().toStdString());
    }

    if (options_.image) {
        // The absolute path is what import_image() types into the file dialog; a relative one
        // would be looked up from the assistant's folders instead of the walk's.
        const auto facts = read_image_facts(QFileInfo(*options_.image).absoluteFilePath());
        if (!facts)
            throw WalkError("cannot read the image " + options_.image->toStdString());
        image_ = *facts;
    } else {
        // The generated image lies in --out itself, beside the emptied folders, and is written
        // anew in each walk that names no image.
        image_ =
            make_image(out_.filePath(QStringLiteral("sarn-k7-firmware.bin")), options_.image_size);
    }
    say(QStringLiteral("image %1 (%2 bytes)").arg(image_.path).arg(image_.size));
}

void UserWalk::start_mesh() {
    mesh_ = std::make_unique<LineProcess>(QStringLiteral("the simulated mesh"),
                                          out_.filePath(QStringLiteral("unitsim.log")));
    // The SSH servers on loopback; the discovery responder hears the assistant's broadcast and
    // answers this machine alone (a walk outside a private network stays off the real one).
    mesh_->start(options_.unitsim,
                 {QStringLiteral("--mesh"), out_.filePath(QStringLiteral("mesh.json")),
                  QStringLiteral("--state-dir"), state_dir_, QStringLiteral("--bind"),
                  QStringLiteral("127.0.0.1"), QStringLiteral("--discovery-bind"),
                  QStringLiteral("0.0.0.0"), QStringLiteral("--discovery-local-only")},
                 QProcessEnvironment::systemEnvironment());
    // The assistant must not start earlier: a scan sent before the units listen would find none of
    // them. If the simulator ends before it prints the line, this throws at once instead of using
    // up the minute.
    mesh_->wait_for_line(SIMULATOR_READY, 1, START_MS);
    say(QStringLiteral("simulated mesh ready: %1 units, state in %2")
            .arg(plan_.units.size())
            .arg(state_dir_));
}

void UserWalk::start_assistant() {
    // The assistant keeps the units' host keys in the user's data folder: give it a home of its
    // own, so that a walk neither reads nor changes the user's files, and everything the
    // assistant writes (there, or in its working directory) is in one place to be checked.
    const QDir home(out_.filePath(QStringLiteral("home")));
    const QString data = home.filePath(QStringLiteral("data"));
    const QString config = home.filePath(QStringLiteral("config"));
    const QString cache = home.filePath(QStringLiteral("cache"));
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    const QString work = home.filePath(QStringLiteral("work"));
    for (const QString& dir : {data, config, cache, runtime, work}) {
        if (!QDir().mkpath(dir))
            throw WalkError("cannot make " + dir.toStdString());
    }
    // Owner-only access is what the XDG rules ask of a runtime folder, and Qt complains about
    // wider permissions.
    QFile::setPermissions(runtime,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // Built on the walk's own environment because DISPLAY must be inherited: it names the private
    // X server on which the walk looks for the windows.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), data);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), cache);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Together with the xcb platform set above, this keeps the assistant off a Wayland session of
    // the person who started the walk, where x_input could not reach it.
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));

    assistant_ = std::make_unique<LineProcess>(QStringLiteral("the assistant"),
                                               out_.filePath(QStringLiteral("assistant.log")));
    assistant_->start(options_.assistant, {}, environment, work);
    say(QStringLiteral("assistant started"));
}

// Looks before it checks the deadline, so a window that appears during the last pause still
// counts. An assistant that has ended is reported as such and not as a missing window. When
// several windows carry the title, the first one listed is taken.
WId UserWalk::wait_for_window(const QString& title, int timeout_ms) {
    const QDeadlineTimer deadline(timeout_ms);
    for (;;) {
        assistant_->check_running();
        const QList<WId> windows = x_input::visible_windows(title);
        if (!windows.isEmpty())
            return windows.first();
        if (deadline.hasExpired())
            throw WalkError("no window \"" + title.toStdString() + "\" appeared");
        pause(POLL_MS * 2);
    }
}

// Waits for whichever of the pages shows first; for one picture they are tried in the order given.
// The returned picture is the very one that matched, so photographing it records what was
// recognised and not a later state of the screen.
UserWalk::Shown UserWalk::wait_for(std::initializer_list<const PageSignature*> pages,
                                   int timeout_ms) {
    const QDeadlineTimer deadline(timeout_ms);
    QImage last;
    QString why;
    for (;;) {
        assistant_->check_running();
        for (WId window : x_input::visible_windows(WINDOW_TITLE)) {
            const QImage picture = grab(window);
            for (const PageSignature* page : pages) {
                const QString misses = mismatches(picture, *page);
                // The page pointer handed back is the one passed in, which is why callers can
                // compare it with the address of a page constant.
                if (misses.isEmpty())
                    return {window, picture, page};
                // Each failed comparison overwrites the previous one, so the message tells of the
                // last window and the last page tried in the final round.
                last = picture;
                why = page->name + QStringLiteral(": ") + misses;
            }
        }
        if (deadline.hasExpired()) {
            QStringList names;
            for (const PageSignature* page : pages) names << page->name;
            if (!last.isNull())
                last.save(shots_.filePath(QStringLiteral("unexpected-screen.png")));
            const QStringList console = assistant_->lines();
            // At most the last 12 console lines are quoted: with 30 lines mid() starts at 18, and
            // with 5 the maximum keeps it at 0.
            throw WalkError("the page " + names.join(QStringLiteral(" or ")).toStdString() +
                            " did not show within " + std::to_string(timeout_ms / 1000) +
                            " s (last look: " + why.toStdString() +
                            ", saved as unexpected-screen.png).\n" +
                            "The assistant's last console lines:\n" +
                            console.mid(std::max<int>(0, int(console.size()) - 12))
                                .join(QLatin1Char('\n'))
                                .toStdString() +
                            "\n" + assistant_->error_output().right(2000).toStdString());
        }
        pause(POLL_MS);
    }
}

void UserWalk::photograph(const QImage& picture, const QString& name) {
    // Two digits with a leading zero keep the files in walk order when sorted by name: shot 7 of
    // the page "scan" would become 07-scan.png.
    const QString file =
        QStringLiteral("%1-%2.png").arg(++shot_number_, 2, 10, QLatin1Char('0')).arg(name);
    if (!picture.save(shots_.filePath(file)))
        throw WalkError("cannot write the screenshot " + file.toStdString());
    screenshots_.append(QJsonObject{{QStringLiteral("page"), name},
                                    {QStringLiteral("file"), shots_.filePath(file)}});
    say(QStringLiteral("page %1 (%2)").arg(name, file));
}

// Takes the pointer off the widget just clicked, so that a hover effect cannot alter the pixels by
// which the next page is recognised.
void UserWalk::park_pointer(const Shown& shown) {
    x_input::move_pointer(shown.window, RESTING_PLACE);
}

// Counts pixels of exactly the ring's colour over the whole picture, so the caller need not say
// where the focused widget lies; blended edge pixels do not count. Both sides of the comparison
// include the alpha byte, which is 0xFF in qRgb() and in an opaque screenshot. The count is stored
// before it is judged, under the page's name, so a second press on the same page replaces the
// first value.
void UserWalk::expect_focus_ring(const QImage& picture, const QString& page) {
    int ring = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) ring += picture.pixel(x, y) == FOCUS_RING;
    focus_rings_.insert(page, ring);
    if (ring < RING_PIXELS) {
        picture.save(shots_.filePath(QStringLiteral("no-focus-ring-%1.png").arg(page)));
        throw WalkError("the page " + page.toStdString() + " shows no focus ring (" +
                        std::to_string(ring) + " pixels of its colour)");
    }
}

// The mouse walk uses only the point, the keyboard walk only the keys. No Tab is sent from here,
// so the page must already have its focus on the intended widget; the ring check proves that some
// widget shows the focus before a key goes out.
void UserWalk::press(const Shown& shown, QPoint point, const QStringList& keys) {
    if (!options_.keyboard) {
        x_input::click(shown.window, point);
        return;
    }
    x_input::focus(shown.window);
    pause(200);  // the focus is drawn
    expect_focus_ring(grab(shown.window), shown.page ? shown.page->name : QString());
    for (const QString& name : keys) x_input::key(name);
}

void UserWalk::log_in() {
    // Waits with the start-up bound because the assistant has only just been launched and may
    // still be loading.
    Shown login = wait_for({&pages::login}, START_MS);
    if (options_.keyboard) {
        // The first line has the focus; Tab leads to the password line, where Return logs in.
        x_input::focus(login.window);
        pause(200);
        x_input::type(plan_.owner_email);
        x_input::key(QStringLiteral("Tab"));
        x_input::type(plan_.password);
    } else {
        x_input::click(login.window, EMAIL_FIELD);
        x_input::type(plan_.owner_email);
        x_input::click(login.window, PASSWORD_FIELD);
        x_input::type(plan_.password);
        park_pointer(login);
    }
    pause(300);  // the typed characters are drawn
    // Grabbed afresh, since the picture in the login result dates from before the typing and shows
    // empty fields.
    photograph(grab(login.window), pages::login.name);
    say(QStringLiteral("logging in as %1").arg(plan_.owner_email));
    // By the keyboard, Return in the password line logs in.
    press(login, LOG_IN_BUTTON, {QStringLiteral("Return")});
}

// Returns false when the result page offers another scan instead of units to update. run() then
// skips the import and the update but still reports, so such a walk passes only if no unit was
// expected to change.
bool UserWalk::scan() {
    Shown start = wait_for({&pages::scan}, PAGE_MS);
    photograph(start.picture, pages::scan.name);
    press(start, SCAN_BUTTON, {QStringLiteral("space")});
    if (!options_.keyboard)
        park_pointer(start);

    // The progress page can come and go between two looks, so the result pages are accepted here
    // as well. A page skipped in this way is noted for the report and does not fail the walk.
    Shown shown =
        wait_for({&pages::scan_progress, &pages::scan_found, &pages::scan_again}, PAGE_MS);
    if (shown.page == &pages::scan_progress) {
        photograph(shown.picture, pages::scan_progress.name);
        shown = wait_for({&pages::scan_found, &pages::scan_again}, PAGE_MS);
    } else {
        missed_pages_ << pages::scan_progress.name;
    }
    photograph(shown.picture, shown.page->name);
    if (shown.page == &pages::scan_again) {
        say(QStringLiteral("the scan found no unit to update"));
        return false;
    }
    press(shown, SCAN_BUTTON, {QStringLiteral("Return")});  // "Next", pressed by Return
    if (!options_.keyboard)
        park_pointer(shown);
    return true;
}

void UserWalk::import_image() {
    // The page must be on the screen before the button is pressed, because the press is aimed at
    // fixed coordinates inside the window.
    Shown import = wait_for({&pages::import_page}, PAGE_MS);
    photograph(import.picture, pages::import_page.name);
    press(import, CHOOSE_FILE_BUTTON, {QStringLiteral("space")});

    // Qt's own file dialog: type the whole path into its file-name line, as a user may.
    const WId dialog = wait_for_window(DIALOG_TITLE, PAGE_MS);
    pause(300);  // the dialog has laid itself out and taken the keyboard
    const QImage dialog_picture = grab(dialog);
    // Rests the pointer near the top edge, in the middle: in a dialog 600 px wide that is (300,
    // 8). It stays clear of the file list further down.
    if (!options_.keyboard)
        x_input::move_pointer(dialog, QPoint(dialog_picture.width() / 2, 8));
    x_input::focus(dialog);
    // Under Wine the path is typed as a Windows user would (Z:\tmp\...).
    x_input::type(options_.windows_drive ? QString(*options_.windows_drive + image_.path)
                                               .replace(QLatin1Char('/'), QLatin1Char('\\'))
                                         : image_.path);
    pause(200);
    photograph(grab(dialog), QStringLiteral("file-dialog"));
    x_input::key(QStringLiteral("Return"));

    // Return has closed the dialog. A small image may be taken in so fast that the update page is
    // already there at the first look.
    Shown shown = wait_for({&pages::import_progress, &pages::update}, PAGE_MS);
    if (shown.page == &pages::import_progress) {
        photograph(shown.picture, pages::import_progress.name);
        shown = wait_for({&pages::update}, PAGE_MS);
    } else {
        missed_pages_ << pages::import_progress.name;
    }
    photograph(shown.picture, pages::update.name);
    // The import page names the choice (Qt writes a Windows path with forward slashes).
    assistant_->wait_for_line(options_.windows_drive.value_or(QString()) + image_.path, 1, PAGE_MS);
}

// Presses the update button, answers the question about new units if it comes, and follows the run
// to the reboot notice. A missing notice throws, so the flag set at the end is true only for a run
// that got there.
void UserWalk::update() {
    const Shown shown = wait_for({&pages::update}, PAGE_MS);
    press(shown, UPDATE_BUTTON, {QStringLiteral("Return")});
    // A first run lists the satellites, new to the account's roster: the user accepts them, from
    // Cancel (the default) by Tab and Space, or by a click on the accept button.
    const QDeadlineTimer asked(NEW_UNITS_MS);
    // Polled here and not through wait_for_window(), which throws when nothing appears: a mesh
    // whose units are all known shows no dialog, and the walk then goes on after 8 s.
    while (!asked.hasExpired() && x_input::visible_windows(NEW_UNITS_TITLE).isEmpty()) {
        assistant_->check_running();
        pause(POLL_MS * 2);
    }
    // Asked again because the loop also ends when its time is up; an empty list means there is
    // nothing to accept.
    if (const QList<WId> dialogs = x_input::visible_windows(NEW_UNITS_TITLE); !dialogs.isEmpty()) {
        pause(300);
        photograph(grab(dialogs.first()), QStringLiteral("new-units"));
        if (options_.keyboard) {
            x_input::focus(dialogs.first());
            x_input::key(QStringLiteral("Tab"));
            x_input::key(QStringLiteral("space"));
        } else {
            x_input::click(dialogs.first(), ACCEPT_NEW_UNITS_BUTTON);
        }
    }
    if (!options_.keyboard)
        park_pointer(shown);
    Shown next = wait_for({&pages::update_progress, &pages::update_reboot}, PAGE_MS);
    if (next.page == &pages::update_progress) {
        photograph(next.picture, pages::update_progress.name);
        say(
            QStringLiteral("updating (the notice follows when every unit has its image, or "
                           "after 200 ticks)"));
        // Needs the longer bound, since the progress page stays up for the whole transfer: with a
        // silent unit that is 200 s, more than the 60 s of the other pages.
        next = wait_for({&pages::update_reboot}, UPDATE_RUN_MS);
    } else {
        missed_pages_ << pages::update_progress.name;
    }
    photograph(next.picture, pages::update_reboot.name);
    reached_reboot_notice_ = true;
}

// The console line is awaited before the window, so the login page found next belongs to the
// restarted wizard. Its picture gets a name of its own to tell it from the first login.
void UserWalk::update_again() {
    const Shown notice = wait_for({&pages::update_reboot}, PAGE_MS);
    press(notice, UPDATE_AGAIN_LINK, {QStringLiteral("space")});
    assistant_->wait_for_line(RESTART_LINE, 1, PAGE_MS);
    const Shown login = wait_for({&pages::login}, START_MS);
    photograph(login.picture, QStringLiteral("login-again"));
    restarted_to_login_ = true;
}

// Call it only after both processes are closed: it reads the simulator's state folder, which must
// not change any more. The returned value becomes the exit status.
int UserWalk::finish() {
    const std::vector<UnitResult> results = collect_results(plan_, state_dir_, image_);
    flush_line(stdout, QString());
    flush_line(stdout, format_table(results, image_).trimmed());
    flush_line(stdout, QString());

    QStringList unexpected;
    QStringList not_updated;
    for (const UnitResult& r : results) {
        if (!r.as_expected())
            unexpected << r.unit.name;
        // Listing a unit here is not a verdict. A silent satellite that can be updated is expected
        // to stay as it was, so updated() and expected_updated are both false: it appears in this
        // list but not among the unexpected ones, and the walk can still end with 0.
        if (r.unit.updatable() && !r.updated()) {
            QString why = QStringLiteral("last upload: %1").arg(r.outcome);
            if (r.unit.silent)
                why += QStringLiteral(", never answered");
            not_updated << QStringLiteral("%1 at %2 (%3)").arg(r.unit.name, r.unit.address(), why);
        }
    }
    if (!not_updated.isEmpty())
        say(QStringLiteral("not updated: %1").arg(not_updated.join(QStringLiteral(", "))));
    if (!missed_pages_.isEmpty()) {
        say(QStringLiteral("pages too brief to photograph: %1")
                .arg(missed_pages_.join(QStringLiteral(", "))));
    }

    QJsonObject report = results_json(results, image_);
    report.insert(QStringLiteral("screenshots"), screenshots_);
    if (options_.keyboard)
        report.insert(QStringLiteral("focus_ring_pixels"), focus_rings_);
    report.insert(QStringLiteral("missed_pages"), QJsonArray::fromStringList(missed_pages_));
    report.insert(QStringLiteral("reached_reboot_notice"), reached_reboot_notice_);
    report.insert(QStringLiteral("restarted_to_login"), restarted_to_login_);
    report.insert(QStringLiteral("as_expected"), unexpected.isEmpty());
    // Written before the verdict is returned, so a walk that ends with status 3 leaves its report
    // too.
    QFile file(out_.filePath(QStringLiteral("report.json")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(QJsonDocument(report).toJson()) < 0) {
        throw WalkError("cannot write " + file.fileName().toStdString());
    }
    say(QStringLiteral("screenshots in %1, report in %2").arg(shots_.path(), file.fileName()));
    if (!unexpected.isEmpty()) {
        flush_line(
            stderr,
            QStringLiteral("walk: not as expected: %1").arg(unexpected.join(QStringLiteral(", "))));
        return 3;
    }
    say(QStringLiteral("every unit as expected"));
    return 0;
}

int UserWalk::run() {
    prepare();
    start_mesh();
    start_assistant();
    log_in();
    if (scan()) {
        import_image();
        update();
        if (options_.restart)
            update_again();
    }
    // Both are stopped before finish() reads the results, the assistant first, so that no upload
    // is under way when the simulator goes.
    assistant_->close();
    mesh_->close();
    return finish();
}

}  // namespace walk
