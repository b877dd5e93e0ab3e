#!/usr/bin/python3
"""The assistant's windows at the system's display scaling and in its high-contrast look.

For each standard screen and scale (1366 x 768 at 100 and 125 %, 1920 x 1080 at 100 to 150 %,
2560 x 1440 at 150 and 200 %, 3840 x 2160 at 200 to 300 %) an X server of that size runs the
window probe with Qt's scale factor set as the system's scaling sets it. Every window must lie
within the screen and be its form's size times the scale (it grows whole), and the pictures must
come from their high-density files (@2x, @3x) above a scale of 1. On a screen where the wizard's
window cannot fit at the scale asked (1366 x 768 at 200 %), it opens at the largest scale at
which it fits. The screenshots at 1.25, 1.5 and 2 are kept in the folder given as --shots.

With --high-contrast: on a Linux desktop that asks for high contrast (GTK_THEME=HighContrast) the
login window and the wizard's window show the system's page colour, its text colours and none of
the default look's teal; without it they show the default look.

Debian packages: xvfb. Exit status 0 when everything holds, 1 with the reasons otherwise.
"""
import argparse
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# The X server and the processes are started as the accessibility test starts them.
bus_test_module = importlib.util.spec_from_file_location(
    "bus_test", os.path.join(HERE, "accessibility_bus_test.py"))
bus_test = importlib.util.module_from_spec(bus_test_module)
bus_test_module.loader.exec_module(bus_test)

# (screen width, height, scale, the scale the windows must open at)
COMBINATIONS = [
    (1366, 768, 1.0, 1.0), (1366, 768, 1.25, 1.25),
    (1920, 1080, 1.0, 1.0), (1920, 1080, 1.25, 1.25), (1920, 1080, 1.5, 1.5),
    (2560, 1440, 1.5, 1.5), (2560, 1440, 2.0, 2.0),
    (3840, 2160, 2.0, 2.0), (3840, 2160, 2.5, 2.5), (3840, 2160, 3.0, 3.0),
    # Not a standard combination: the wizard (700 x 464 and a frame) needs 1432 x 1006 at 2.
    (1366, 768, 2.0, 1.5),
]
FORM_SIZES = {"login": (460, 424), "wizard": (700, 464), "host-key-changed": (560, 346)}
KEPT_SCALES = (1.25, 1.5, 2.0)


def fail(message):
    print("display test: " + message, file=sys.stderr)
    sys.exit(1)


def expected_picture(scale):
    return "plain" if scale <= 1 else "@2x" if scale <= 2 else "@3x"


def check(report, width, height, scale, problems, where):
    if abs(report["scale"] - scale) > 0.001:
        problems.append("%s: opened at scale %s, not %s" % (where, report["scale"], scale))
    screen = report["screen"]
    # The screen in device-independent pixels times the scale: within a pixel of its own size.
    if abs(screen["width"] - width) > 1 or abs(screen["height"] - height) > 1:
        problems.append("%s: the probe saw a screen of %s" % (where, screen))
    for window in report["windows"]:
        frame = window["frame"]
        name = "%s, %s at %s" % (where, window["name"], frame)
        if frame["x"] < 0 or frame["y"] < 0 or frame["x"] + frame["width"] > width or \
                frame["y"] + frame["height"] > height:
            problems.append("%s: not within the screen" % name)
        form = FORM_SIZES.get(window["name"])
        if form:
            size = (frame["width"], frame["height"])
            grown = (round(form[0] * scale), round(form[1] * scale))
            if abs(size[0] - grown[0]) > 1 or abs(size[1] - grown[1]) > 1:
                problems.append("%s: %s pixels, not %s (its form times %s)" % (name, size, grown,
                                                                              scale))
        if "eye_picture" in window and window["eye_picture"] != expected_picture(scale):
            problems.append("%s: the eye drawn from its %s file, not %s" % (
                name, window["eye_picture"], expected_picture(scale)))


def run_probe(probe, display, out, scale, problems, where, **settings):
    os.makedirs(out)
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", QT_SCALE_FACTOR=str(scale),
               XDG_RUNTIME_DIR=os.path.dirname(out), **settings)
    for name in ("WAYLAND_DISPLAY", "GTK_THEME", "QT_QPA_PLATFORMTHEME"):
        if name not in settings:
            env.pop(name, None)
    run = subprocess.run([probe, "--out", out], env=env, capture_output=True, text=True,
                         timeout=120)
    if run.returncode != 0:
        problems.append("%s: the probe failed:\n%s" % (where, run.stderr[-2000:]))
        return None
    report = json.loads(run.stdout.strip().splitlines()[-1])
    print("%s: %s" % (where, report))
    return report


def colours_of(report, window):
    """{colour: pixels} of a window's screenshot, as the probe counted them."""
    for row in report["windows"]:
        if row["name"] == window:
            return row["colours"]
    return {}


def high_contrast(args, problems, work):
    """On a Linux desktop that asks for high contrast (GTK_THEME=HighContrast) the windows use the
    system's colours in the variant; without it, the default look."""
    processes = bus_test.Processes()
    try:
        display = bus_test.start_x_server(processes, "1280x1024")
        plain = run_probe(args.probe, display, os.path.join(work, "plain"), 1.0, problems,
                          "default look")
        contrast = run_probe(args.probe, display, os.path.join(work, "contrast"), 1.0, problems,
                             "high contrast", GTK_THEME="HighContrast")
    finally:
        processes.stop_all()
    if plain is None or contrast is None:
        return
    if "high_contrast" in plain:
        problems.append("the default look uses high contrast: %s" % plain["high_contrast"])
    colours = contrast.get("high_contrast")
    if not colours:
        problems.append("GTK_THEME=HighContrast gives no high-contrast look")
        return
    for window in ("login", "wizard"):
        default = colours_of(plain, window)
        variant = colours_of(contrast, window)
        background = max(default, key=default.get)
        if background != "#ffffff":
            problems.append("%s: the default look's page is %s, not white" % (window, background))
        if "#4acbd6" not in default:
            problems.append("%s: the default look has no teal button" % window)
        page = max(variant, key=variant.get)
        if page != colours["page"]:
            problems.append("%s: the high-contrast page is %s, not the system's %s" % (
                window, page, colours["page"]))
        for role in ("text", "button_text"):
            if colours[role] not in variant:
                problems.append("%s: no pixel in the %s colour %s" % (window, role, colours[role]))
        for teal in ("#4acbd6", "#2fc0df"):
            if teal in variant:
                problems.append("%s: the high-contrast look still draws %s" % (window, teal))
    kept = os.path.join(args.shots, "high-contrast")
    shutil.rmtree(kept, ignore_errors=True)
    shutil.copytree(os.path.join(work, "contrast"), kept)


def scaling(args, problems, work):
    for size in sorted({(w, h) for w, h, _, _ in COMBINATIONS}):
        processes = bus_test.Processes()
        try:
            display = bus_test.start_x_server(processes, "%dx%d" % size)
            for width, height, asked, expected in COMBINATIONS:
                if (width, height) != size:
                    continue
                where = "%d x %d at %d %%" % (width, height, round(asked * 100))
                out = os.path.join(work, "%dx%d-%s" % (width, height, asked))
                report = run_probe(args.probe, display, out, asked, problems, where)
                if report is None:
                    continue
                check(report, width, height, expected, problems, where)
                if asked in KEPT_SCALES:
                    kept = os.path.join(args.shots, os.path.basename(out))
                    shutil.rmtree(kept, ignore_errors=True)
                    shutil.copytree(out, kept)
        finally:
            processes.stop_all()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--shots", required=True)
    parser.add_argument("--high-contrast", action="store_true",
                        help="the high-contrast look against the default one, at scale 1")
    args = parser.parse_args()
    if shutil.which("Xvfb") is None:
        fail("Xvfb is missing")
    problems = []
    work = tempfile.mkdtemp(prefix="sarn-display-")
    try:
        (high_contrast if args.high_contrast else scaling)(args, problems, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if problems:
        fail("\n".join(problems))
    print("display test: " + ("the high-contrast look in the system's colours, the default look "
                              "without it" if args.high_contrast else
                              "every window within its screen, grown whole, at every standard "
                              "scale"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
