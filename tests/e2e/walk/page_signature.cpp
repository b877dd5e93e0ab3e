/*
 * Recognises a page of the wizard from a picture of its window. Each PageSignature pairs a window
 * size with probes, and a probe asks what share of the pixels in one region pass a colour test.
 * mismatches() checks the size first, then the probes, and describes those that fail; shows() is
 * true when that description is empty. The regions are fixed pixel positions, so a change to a
 * form's layout or colours has to be repeated here.
 */
#include "page_signature.h"

#include <cstdlib>

namespace walk {

namespace {

// The palette of the forms' style sheets.
const QColor TEAL(0x4A, 0xCB, 0xD6);   // primary button, bar chunk
const QColor TRACK(0xE9, 0xEF, 0xF2);  // progress bar track
const QColor LINK(0x2F, 0xC0, 0xDF);   // link text
constexpr int TOLERANCE = 24;          // per channel: hover shade, anti-aliasing
constexpr double MOSTLY = 0.8;         // share of a fill region that must match
constexpr double A_FEW = 0.01;         // share of a text region that must be drawn

const QSize LOGIN_WINDOW(460, 424);
const QSize WIZARD_WINDOW(700, 464);

// Compares channel by channel, limits included: for TEAL, whose red is 74, the default tolerance
// accepts red from 50 to 98.
bool near(QRgb pixel, const QColor& colour, int tolerance = TOLERANCE) {
    return std::abs(qRed(pixel) - colour.red()) <= tolerance &&
           std::abs(qGreen(pixel) - colour.green()) <= tolerance &&
           std::abs(qBlue(pixel) - colour.blue()) <= tolerance;
}

bool is_white(QRgb pixel) {
    return near(pixel, Qt::white, 6);
}

// Share of the region's pixels that pass `test`, counted over the part inside the image. A region
// wholly outside gives 0, which is below each threshold in sees(), so such a probe fails, even one
// for white.
double share(const QImage& image, const QRect& region, bool (*test)(QRgb)) {
    const QRect inside = region.intersected(image.rect());
    if (inside.isEmpty())
        return 0.0;
    int hits = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) hits += test(image.pixel(x, y));
    }
    return double(hits) / double(inside.width() * inside.height());
}

bool sees(const QImage& image, const Probe& probe) {
    switch (probe.looks) {
        case Looks::teal_fill:
            return share(image, probe.region, [](QRgb p) { return near(p, TEAL); }) >= MOSTLY;
        case Looks::progress_bar:
            // Either colour counts, since the chunk may cover none or all of the region. The track
            // needs the tighter tolerance of 8: white differs from it by 22, 16 and 13, so the
            // default of 24 would take an empty page for a bar.
            return share(image, probe.region,
                         [](QRgb p) { return near(p, TEAL) || near(p, TRACK, 8); }) >= MOSTLY;
        case Looks::white:
            // In a 14 x 4 strip one stray pixel already fails (55 of 56 is 0.982), while the 290 x
            // 21 hint region allows 60 of its 6090.
            return share(image, probe.region, is_white) >= 0.99;
        case Looks::some_text:
            // Complements the white test: in the hint region it takes 61 non-white pixels, just
            // more than white allows, so the same picture cannot pass as both scan and scan-found.
            return share(image, probe.region, [](QRgb p) { return !is_white(p); }) >= A_FEW;
        case Looks::link_text:
            // Thin text is largely blended with its background, hence the wider tolerance and the
            // low share.
            return share(image, probe.region, [](QRgb p) { return near(p, LINK, 40); }) >= A_FEW;
    }
    return false;
}

const char* looks_name(Looks looks) {
    switch (looks) {
        case Looks::teal_fill:
            return "teal fill";
        case Looks::progress_bar:
            return "progress bar";
        case Looks::white:
            return "white";
        case Looks::some_text:
            return "text";
        case Looks::link_text:
            return "link text";
    }
    return "?";
}

// Regions inside a button or bar keep clear of its rounded corners and its caption.
QRect left_of_caption(const QRect& button) {
    // The login button at 60, 324, 340 x 40 gives 66, 332, 14 x 24.
    return {button.x() + 6, button.y() + 8, 14, button.height() - 16};
}
QRect bar_track(const QRect& bar) {
    return {bar.x() + 6, bar.y() + 2, bar.width() - 12, bar.height() - 4};
}

// Form geometry of the widgets the probes look at.
const QRect LOGIN_BUTTON(60, 324, 340, 40);         // "Log In"
const QRect SCAN_BUTTON(280, 264, 140, 40);         // "Scan", and "Next" on the result page
const QRect SCAN_FOUND_HINT(100, 320, 290, 21);     // "Some units not found?"
const QRect SCAN_AGAIN_BUTTON(280, 270, 140, 40);   // "Scan Again"
const QRect PROGRESS_BAR(100, 264, 500, 8);         // every progress page
const QRect CHOOSE_FILE_BUTTON(280, 327, 140, 40);  // "Choose File"
const QRect UPDATE_BUTTON(290, 364, 120, 40);       // "Update"
const QRect UPDATE_AGAIN_LINK(410, 248, 85, 16);    // "Update Again"
// "Scan Again" stands 6 pixels lower than "Scan" and "Next": the strip below those two is
// part of it, and the strip at their top is not.
const QRect BELOW_SCAN(284, 305, 14, 4);
// Rows 265 to 268 lie inside "Scan" (264 to 303) but above "Scan Again" (270 to 309); for rows 305
// to 308 it is the other way round.
const QRect ABOVE_SCAN_AGAIN(284, 265, 14, 4);
// Left of the progress bars, where no other page draws anything.
const QRect LEFT_OF_BAR(106, 266, 150, 4);

}  // namespace

namespace pages {

// These objects are built at start-up in the order they are written, so the rectangles and colours
// must stay above them. Static initialisers in other source files cannot rely on them being ready.
const PageSignature login{
    QStringLiteral("login"), LOGIN_WINDOW, {{left_of_caption(LOGIN_BUTTON), Looks::teal_fill}}};

const PageSignature scan{QStringLiteral("scan"),
                         WIZARD_WINDOW,
                         {{left_of_caption(SCAN_BUTTON), Looks::teal_fill},
                          {BELOW_SCAN, Looks::white},
                          {SCAN_FOUND_HINT, Looks::white}}};

// The progress pages share one bar position, so each also requires white where the button of the
// page before it stood. This spot lies inside "Scan Again" as well, so it rules out both pages a
// scan can start from.
const PageSignature scan_progress{
    QStringLiteral("scan-progress"),
    WIZARD_WINDOW,
    {{bar_track(PROGRESS_BAR), Looks::progress_bar}, {left_of_caption(SCAN_BUTTON), Looks::white}}};

const PageSignature scan_found{QStringLiteral("scan-found"),
                               WIZARD_WINDOW,
                               {{left_of_caption(SCAN_BUTTON), Looks::teal_fill},
                                {BELOW_SCAN, Looks::white},
                                {SCAN_FOUND_HINT, Looks::some_text}}};

// The teal probe covers rows 278 to 301, which are teal on the "Scan" button too; the white strip
// above is what tells the two apart.
const PageSignature scan_again{QStringLiteral("scan-again"),
                               WIZARD_WINDOW,
                               {{left_of_caption(SCAN_AGAIN_BUTTON), Looks::teal_fill},
                                {ABOVE_SCAN_AGAIN, Looks::white},
                                {LEFT_OF_BAR, Looks::white}}};

const PageSignature import_page{
    QStringLiteral("import"),
    WIZARD_WINDOW,
    {{left_of_caption(CHOOSE_FILE_BUTTON), Looks::teal_fill}, {LEFT_OF_BAR, Looks::white}}};

const PageSignature import_progress{QStringLiteral("import-progress"),
                                    WIZARD_WINDOW,
                                    {{bar_track(PROGRESS_BAR), Looks::progress_bar},
                                     {left_of_caption(CHOOSE_FILE_BUTTON), Looks::white}}};

// The white probe at "Choose File" rules out the import page, and the one left of the bar rules
// out a progress page.
const PageSignature update{QStringLiteral("update"),
                           WIZARD_WINDOW,
                           {{left_of_caption(UPDATE_BUTTON), Looks::teal_fill},
                            {left_of_caption(CHOOSE_FILE_BUTTON), Looks::white},
                            {LEFT_OF_BAR, Looks::white}}};

const PageSignature update_progress{QStringLiteral("update-progress"),
                                    WIZARD_WINDOW,
                                    {{bar_track(PROGRESS_BAR), Looks::progress_bar},
                                     {left_of_caption(UPDATE_BUTTON), Looks::white}}};

const PageSignature update_reboot{
    QStringLiteral("update-reboot"),
    WIZARD_WINDOW,
    {{UPDATE_AGAIN_LINK, Looks::link_text}, {left_of_caption(UPDATE_BUTTON), Looks::white}}};

}  // namespace pages

bool shows(const QImage& window, const PageSignature& page) {
    return mismatches(window, page).isEmpty();
}

QString mismatches(const QImage& window, const PageSignature& page) {
    // Probe positions hold only at the exact page size, so a wrong size ends the check here. A
    // null image is reported as 0 x 0.
    if (window.size() != page.window_size) {
        return QStringLiteral("window is %1 x %2, not %3 x %4")
            .arg(window.width())
            .arg(window.height())
            .arg(page.window_size.width())
            .arg(page.window_size.height());
    }
    QStringList misses;
    for (const Probe& probe : page.probes) {
        // Goes on after a failed probe, so that the message lists each one, such as "no teal fill
        // at 66, 332, 14, 24".
        if (!sees(window, probe)) {
            const QRect& r = probe.region;
            misses << QStringLiteral("no %1 at %2, %3, %4, %5")
                          .arg(QLatin1String(looks_name(probe.looks)))
                          .arg(r.x())
                          .arg(r.y())
                          .arg(r.width())
                          .arg(r.height());
        }
    }
    return misses.join(QStringLiteral("; "));
}

}  // namespace walk
