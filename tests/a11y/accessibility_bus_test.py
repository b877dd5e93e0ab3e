#!/usr/bin/python3
"""The assistant as a screen reader sees it, through the AT-SPI accessibility bus.

Runs the real assistant against the simulated demo mesh, inside a private network namespace,
on an X server of its own and with a session bus of its own (dbus-run-session) that holds its
own accessibility bus: nothing of the user's desktop is used or seen. A keyboard (xdotool)
moves through the login window, the scan pages, the import page and its file dialog, the update
page, the run and the reboot notice. On every page each node a user can reach or press must have
a name, exactly one node has the focus, the named nodes read in the page's order (top to bottom),
no name holds a line break or surrounding blanks, and whatever is drawn as a link is a link with
an action, named by what it opens. Return in the password line logs in; a double click on
"Log In" makes one attempt. A failed login must be announced (the focus moves to the failure
text), and no event on the bus may carry the typed password.

Debian packages: at-spi2-core, python3-pyatspi, dbus, xvfb, xdotool.
Exit status 0 when everything holds, 1 with the reasons on standard error otherwise.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

WINDOW_TITLE = "Sarn K7 Update Assistant"
ASSISTANT_NAME = "sarn-k7-update-assistant"
WRONG_PASSWORD = "Wrong horse-9!"
LOG_IN_BUTTON = (60 + 170, 324 + 20)  # the middle of "Log In" in the login window

# What a screen reader reads on each page, in order: every showing node with a name.
LOGIN_TITLE = "Sarn K7 Update Assistant"
LOGIN_TEXT = "Log in with your Ostrel ID to update your Sarn K7."
LOGIN_FIELDS = ["Ostrel ID (Email)", "Password", "Show password", "Log In"]
DOWNLOAD_PAGE = "https://support.sarn.example/k7/download"
FIRMWARE_FILE = "sarn-k7-firmware.bin"
READING_ORDER = {
    "login": [LOGIN_TITLE, LOGIN_TEXT] + LOGIN_FIELDS,
    "login failed": [LOGIN_TITLE, "Error",
                     "Incorrect Ostrel ID or password. Please enter again or go to the Sarn app "
                     "to retrieve your password.", LOGIN_TEXT] + LOGIN_FIELDS,
    "scan": ["Make sure your Sarn K7 units are running normally and this computer is connected "
             "to the Sarn network.", "Scan"],
    "scan progress": ["Scanning for Sarn K7 units in your network... This may take about 10 "
                      "seconds.", "Scanning for units"],
    # The account's first run: its satellites are new to its roster, and the page says so.
    "scan found": ["3 Sarn K7 units found.",
                   "2 of them are new to this account: 127.0.0.1:10023, 127.0.0.1:10024. "
                   "You are asked whether to accept them before the update.",
                   "Next", "Some units not found?", "Scan again"],
    "import": ["Import the update file.",
               "To get the update file (.bin), download and extract the latest firmware package "
               "from %s." % DOWNLOAD_PAGE, "Firmware download page", "Drop a firmware file here",
               "Upload", "Choose File", "Or drag the file here"],
    "update": ["Firmware file", "File %s imported." % FIRMWARE_FILE, "Choose a new file",
               "or drag the file here", "Drop a firmware file here", "Upload", "Update"],
    "update progress": ["Updating... This may take about 2 minutes. Please keep the Sarn units "
                        "powered on and connected to the network.", "Updating units"],
    "reboot notice": ["Sarn units will be rebooted to complete the update.", "Troubleshooting",
                      "Q: Sarn unit is not updated to the latest firmware . A: Connect your "
                      "computer to this Sarn unit via an Ethernet cable or wirelessly, then update "
                      "it again using this Update Assistant.", "Update Again"],
}
# The links of each page: name and description.
LINKS = {
    "scan found": {"Scan again": "Scans the network for units again"},
    "import": {"Firmware download page": DOWNLOAD_PAGE},
    "update": {"Choose a new file": "Opens the file dialog to choose another file"},
    "reboot notice": {"Update Again": "Starts the assistant again for another update"},
}
LAUNCHER = "/usr/libexec/at-spi-bus-launcher"


def fail(message):
    print("accessibility test: " + message, file=sys.stderr)
    sys.exit(1)


# ---- outer layers: the private network, then the private buses ----------------------------

def rerun_in_private_network(args):
    setup = "ip link set lo up && ip route add default dev lo"
    env = dict(os.environ, SARN_A11Y_STAGE="network", PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    command = ["unshare", "-rn", "sh", "-c", setup + ' && exec "$0" "$@"', sys.executable,
               os.path.abspath(__file__)] + args
    return subprocess.call(command, env=env)


def rerun_on_private_buses(args):
    runtime = tempfile.mkdtemp(prefix="sarn-a11y-bus-")
    env = dict(os.environ, SARN_A11Y_STAGE="buses", XDG_RUNTIME_DIR=runtime, HOME=runtime,
               XDG_CACHE_HOME=runtime)
    # The desktop's buses stay out of reach, and so does the caller's X server: the accessibility
    # bus's launcher, which the session bus starts with the session bus's environment, writes its
    # address onto the root window of $DISPLAY, where every Qt program on that server (other tests
    # on the test runner's server) would find it and turn accessibility on.
    for name in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "DISPLAY"):
        env.pop(name, None)
    try:
        return subprocess.call(["dbus-run-session", "--", sys.executable,
                                os.path.abspath(__file__)] + args, env=env)
    finally:
        shutil.rmtree(runtime, ignore_errors=True)


# ---- the processes of the test ---------------------------------------------------------------

class Processes:
    def __init__(self):
        self.running = []

    def start(self, command, **kwargs):
        process = subprocess.Popen(command, start_new_session=True, **kwargs)
        self.running.append(process)
        return process

    def stop_all(self):
        for process in reversed(self.running):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for process in reversed(self.running):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()


# The test picks the display number and the server takes its lock file: Xvfb takes none when it
# picks a number itself (-displayfd), and inside the private network namespace it would take a
# number whose socket file belongs to a server outside (the user's own, or the test runner's) and
# replace that file. These numbers stay clear of the test runner's (from :99) and the walk's
# (from :200).
FIRST_DISPLAY, LAST_DISPLAY = 300, 399


def start_x_server(processes, screen="1280x1024"):
    for number in range(FIRST_DISPLAY, LAST_DISPLAY + 1):
        lock = "/tmp/.X%d-lock" % number
        if os.path.exists(lock):
            continue
        server = processes.start(["Xvfb", ":%d" % number, "-screen", "0", screen + "x24",
                                  "-nolisten", "tcp", "-noreset"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                with open(lock) as held:
                    mine = held.read().strip() == str(server.pid)
            except OSError:
                mine = False
            if mine and os.path.exists("/tmp/.X11-unix/X%d" % number):
                return ":%d" % number
            if server.poll() is not None:
                break  # another server took the number first
            time.sleep(0.05)
        else:
            fail("Xvfb did not start on :%d" % number)
    fail("Xvfb found no free display from :%d to :%d" % (FIRST_DISPLAY, LAST_DISPLAY))


def wait_for_line(path, line, seconds, process):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open(path, encoding="utf-8", errors="replace") as log:
            if any(text.rstrip("\n") == line for text in log):
                return
        if process.poll() is not None:
            fail("%s ended early:\n%s" % (process.args[0], open(path).read()[-2000:]))
        time.sleep(0.05)
    fail("no line %r in %s within %d s" % (line, path, seconds))


# ---- reading the bus ----------------------------------------------------------------------

class Bus:
    def __init__(self):
        import pyatspi
        from gi.repository import GLib
        self.pyatspi = pyatspi
        self.context = GLib.MainContext.default()
        self.events = []
        pyatspi.Registry.registerEventListener(
            self.record, "object:text-changed", "object:state-changed:focused", "focus:",
            "object:property-change:accessible-name", "object:property-change:accessible-value",
            "object:announcement", "object:text-caret-moved")

    def record(self, event):
        try:
            name = event.source.name if event.source else ""
        except Exception:
            name = ""
        self.events.append({"type": event.type, "detail1": event.detail1,
                            "any_data": str(event.any_data), "source": name})

    def pump(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            while self.context.pending():
                self.context.iteration(False)
            time.sleep(0.02)

    def application(self, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            desktop = self.pyatspi.Registry.getDesktop(0)
            names = []
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                names.append(app.name if app is not None else None)
                if app is not None and app.name and ASSISTANT_NAME in app.name:
                    return app
            self.pump(0.2)
        fail("the assistant never appeared on the accessibility bus (%s)" % names)

    def nodes(self, root):
        stack = [root]
        while stack:
            node = stack.pop()
            if node is None:
                continue
            yield node
            try:
                stack.extend(node.getChildAtIndex(i) for i in range(node.childCount))
            except Exception:
                pass

    def reachable_unnamed(self, app):
        """Showing nodes that take the focus or are pressed, without a name."""
        states = self.pyatspi
        interactive_roles = {states.ROLE_PUSH_BUTTON, states.ROLE_TEXT, states.ROLE_ENTRY,
                             states.ROLE_PASSWORD_TEXT, states.ROLE_LINK, states.ROLE_CHECK_BOX,
                             states.ROLE_PROGRESS_BAR}
        unnamed, seen = [], []
        for node in self.nodes(app):
            try:
                state = node.getState()
                role = node.getRole()
            except Exception:
                continue
            if not state.contains(states.STATE_SHOWING):
                continue
            if state.contains(states.STATE_FOCUSABLE) or role in interactive_roles:
                seen.append((node.getRoleName(), node.name))
                if not (node.name or "").strip():
                    unnamed.append(node.getRoleName())
        return unnamed, seen

    def reading(self, app):
        """The showing windows' named nodes, in the order a screen reader reads them."""
        named = []

        def visit(node, window=False):
            try:
                if not node.getState().contains(self.pyatspi.STATE_SHOWING):
                    return
                children = [node.getChildAtIndex(i) for i in range(node.childCount)]
            except Exception:
                return
            if node.name and not window:  # a window's name is its title
                named.append(node)
            for child in children:
                if child is not None:
                    visit(child)

        for i in range(app.childCount):
            window = app.getChildAtIndex(i)
            if window is not None:
                visit(window, window=True)
        return named

    def focused(self, app):
        found = []
        for node in self.nodes(app):
            try:
                if node.getState().contains(self.pyatspi.STATE_FOCUSED):
                    found.append("%s %r" % (node.getRoleName(), node.name))
            except Exception:
                continue
        return found

    def focused_name(self, app):
        for node in self.nodes(app):
            try:
                if node.getState().contains(self.pyatspi.STATE_FOCUSED):
                    return node.name
            except Exception:
                continue
        return None


def keys(*names):
    subprocess.check_call(["xdotool", "key", "--delay", "60"] + list(names))


def type_text(text):
    # On standard input, so that the text never shows in a process list.
    subprocess.run(["xdotool", "type", "--delay", "20", "--file", "-"], input=text.encode(),
                   check=True)


def window_id(seconds=30, title=WINDOW_TITLE):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                                "^%s$" % title], capture_output=True, text=True)
        ids = found.stdout.split()
        if ids:
            return ids[-1]
        time.sleep(0.1)
    fail("no window %r" % title)


def wait_window_gone(title, seconds=30):
    """Waits until no window titled `title` is shown any more (a dialog has closed)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                                "^%s$" % title], capture_output=True, text=True)
        if not found.stdout.split():
            return
        time.sleep(0.05)
    fail("the window %r stayed open" % title)


def focus_window():
    subprocess.call(["xdotool", "windowfocus", "--sync", window_id()])


def inner(args):
    processes = Processes()
    work = tempfile.mkdtemp(prefix="sarn-a11y-")
    problems = []
    finished = False
    try:
        os.environ["DISPLAY"] = start_x_server(processes)
        # The session bus starts the accessibility bus on the first request; its socket goes into
        # the runtime folder the session bus was given (the test's own, never the user's).
        launcher_log = open(os.path.join(work, "at-spi.log"), "w")

        mesh_log = os.path.join(work, "unitsim.log")
        with open(args.mesh) as description:
            mesh = json.load(description)
        password = mesh["units"][0]["password"]
        email = mesh["units"][0]["owner_email"]
        # The units on loopback; their discovery responder hears the broadcast, which in this
        # network of the test's own goes out on loopback alone.
        mesh_process = processes.start([args.unitsim, "--mesh", args.mesh, "--state-dir",
                                        os.path.join(work, "state"), "--bind", "127.0.0.1",
                                        "--discovery-bind", "0.0.0.0"],
                                       stdout=open(mesh_log, "w"), stderr=subprocess.STDOUT)
        wait_for_line(mesh_log, "sarn-k7-unitsim ready", 60, mesh_process)

        home = os.path.join(work, "home")
        for folder in ("data", "config", "cache", "runtime"):
            os.makedirs(os.path.join(home, folder), mode=0o700)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_RUNTIME_DIR=os.path.join(home, "runtime"), QT_QPA_PLATFORM="xcb")
        env.pop("WAYLAND_DISPLAY", None)
        # Read only by a ThreadSanitizer build of the assistant.
        env["TSAN_OPTIONS"] = (os.environ.get("TSAN_OPTIONS", "") + " suppressions=" +
                               os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                            "qt_gui.supp")).strip()
        assistant_log = os.path.join(work, "assistant.log")
        assistant = processes.start([args.assistant], env=env, cwd=work,
                                    stdout=open(assistant_log, "w"), stderr=subprocess.STDOUT)

        window_id()
        # A screen reader that starts once the window is up, as a user's would: Qt connects to
        # the accessibility bus when told that one listens.
        subprocess.check_call(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                               "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set",
                               "string:org.a11y.Status", "string:ScreenReaderEnabled",
                               "variant:boolean:true"], stdout=subprocess.DEVNULL)
        bus = Bus()
        app = bus.application()
        focus_window()
        bus.pump(1.0)

        def check_page(page, passed_to=None):
            """`passed_to`: the page that follows a progress page, which may end before it is
            read (a quick run on a loaded machine); that page is then read instead."""
            bus.pump(0.5)
            if passed_to and [n.name for n in bus.reading(app)] == READING_ORDER[passed_to]:
                print("page %s: passed before it was read, %s read instead" % (page, passed_to))
                page = passed_to
            unnamed, seen = bus.reachable_unnamed(app)
            if not seen:
                problems.append("%s: no node to reach at all" % page)
            if unnamed:
                problems.append("%s: unnamed %s (of %s)" % (page, unnamed, seen))
            print("page %s: %s" % (page, seen))
            focused = bus.focused(app)
            if len(focused) != 1:
                problems.append("%s: %d nodes have the focus: %s" % (page, len(focused), focused))
            nodes = bus.reading(app)
            names = [node.name for node in nodes]
            for name in names:
                if name != " ".join(name.split()):
                    problems.append("%s: the name %r has a line break or stray blanks" % (page, name))
            if names != READING_ORDER[page]:
                problems.append("%s: read as %s, not as %s" % (page, names, READING_ORDER[page]))
            links = {}
            for node in nodes:
                if node.getRole() == bus.pyatspi.ROLE_LINK:
                    links[node.name] = node.description
                    try:
                        actions = node.queryAction().nActions
                    except NotImplementedError:
                        actions = 0
                    if actions < 1:
                        problems.append("%s: the link %r has no action" % (page, node.name))
                elif node.getRole() == bus.pyatspi.ROLE_PUSH_BUTTON and "://" in node.name:
                    problems.append("%s: %s named by an address: %r" % (page, node.getRoleName(),
                                                                         node.name))
            if links != LINKS.get(page, {}):
                problems.append("%s: links %s, not %s" % (page, links, LINKS.get(page, {})))

        def console_count(line):
            with open(assistant_log, encoding="utf-8", errors="replace") as log:
                return sum(1 for text in log if text.rstrip("\n") == line)

        def wait_for_focus(name_part, seconds, what):
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                bus.pump(0.1)
                name = bus.focused_name(app) or ""
                if name_part in name:
                    return True
                if assistant.poll() is not None:
                    fail("the assistant ended:\n" + open(assistant_log).read()[-2000:])
            problems.append("%s: the focus is on %r, not on %r" % (what, bus.focused_name(app),
                                                                   name_part))
            return False

        # A wrong password first: the failure is announced. Every text is typed only once the
        # line it is meant for has the focus: a slow program may still be placing it.
        wait_for_focus("Ostrel ID", 30, "the login window's first focus")
        check_page("login")
        type_text(email)
        keys("Tab")
        wait_for_focus("Password", 30, "the password line")
        type_text(WRONG_PASSWORD)
        # A double click on "Log In": the second click comes while the attempt holds the window,
        # and starts no second attempt.
        subprocess.check_call(["xdotool", "mousemove", "--window", window_id(),
                               str(LOG_IN_BUTTON[0]), str(LOG_IN_BUTTON[1]), "click", "--repeat",
                               "2", "--delay", "10", "1"])
        wait_for_focus("Incorrect Ostrel ID or password", 30, "after a refused login")
        focus_events = [e for e in bus.events
                        if e["type"].startswith("object:state-changed:focused") and e["detail1"]
                        and "Incorrect Ostrel ID" in e["source"]]
        if not focus_events:
            problems.append("no focus event on the failure text")
        check_page("login failed")
        if console_count("login failed") != 1:
            problems.append("a double click on \"Log In\" made %d attempts"
                            % console_count("login failed"))

        # The right password: the line is cleared and typed again.
        # Tab on to the password line (past the help link, when the display shows one).
        for _ in range(6):
            keys("Tab")
            bus.pump(0.3)
            if "Password" in (bus.focused_name(app) or ""):
                break
        wait_for_focus("Password", 30, "the password line, after the failure")
        keys("ctrl+a", "BackSpace")
        type_text(password)
        keys("Return")  # logs in from the password line
        wait_for_line(assistant_log, "login success", 60, assistant)
        # The scan page is a window of its own; give it the keyboard.
        focus_window()
        wait_for_focus("Scan", 30, "the scan page")
        check_page("scan")
        keys("space")
        bus.pump(0.3)
        check_page("scan progress", passed_to="scan found")
        wait_for_focus("Next", 60, "the scan result page")
        check_page("scan found")
        keys("space")
        wait_for_focus("Choose File", 30, "the import page")
        check_page("import")

        # The file dialog takes the image's path; then the update page, the run, the notice.
        image = os.path.join(work, FIRMWARE_FILE)
        with open(image, "wb") as out:
            out.write(os.urandom(256 * 1024 + 7))
        keys("space")
        dialog = window_id(30, "Open Upgrade File")
        subprocess.call(["xdotool", "windowfocus", "--sync", dialog])
        bus.pump(0.5)
        type_text(image)
        keys("Return")
        wait_window_gone("Open Upgrade File")
        focus_window()
        wait_for_focus("Update", 30, "the update page")
        check_page("update")
        keys("space")
        # The account's first run lists its satellites, new to its roster, with their keys:
        # Cancel has the focus (the default); Tab reaches the accept button.
        wait_for_focus("Cancel", 30, "the question about new units")
        keys("Tab")
        wait_for_focus("Accept and Continue", 10, "the new units' accept button")
        keys("space")
        # Without a window manager the closed dialog hands the focus back to nobody.
        wait_window_gone("New Sarn units")
        focus_window()
        bus.pump(0.3)
        check_page("update progress", passed_to="reboot notice")
        wait_for_focus("Update Again", 120, "the reboot notice")
        check_page("reboot notice")

        for secret in (password, WRONG_PASSWORD):
            leaks = [e for e in bus.events if secret in e["any_data"]]
            # Any part of three or more characters is a leak as well.
            parts = {secret[i:i + 3] for i in range(len(secret) - 2)}
            leaks += [e for e in bus.events if e["type"].startswith("object:text-changed")
                      and any(part in e["any_data"] for part in parts)]
            inserted = "".join(e["any_data"] for e in bus.events
                               if e["type"].startswith("object:text-changed:insert"))
            if any(part in inserted for part in parts):
                leaks.append("its characters, one by one, in text-changed:insert events")
            if leaks:
                problems.append("the password is on the bus: %s" % leaks[:5])
        # The listener does hear what it must: the e-mail line's typed characters.
        typed = "".join(e["any_data"] for e in bus.events
                        if e["type"].startswith("object:text-changed:insert"))
        if email not in typed:
            problems.append("no text-changed event of the e-mail line was seen: the listener "
                            "does not hear what it must (%d events)" % len(bus.events))
        finished = True
    finally:
        processes.stop_all()
        # An instrumented build's findings in the assistant fail the test.
        if os.path.exists(os.path.join(work, "assistant.log")):
            with open(os.path.join(work, "assistant.log"), errors="replace") as log:
                text = log.read()
            for mark in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                         "WARNING: ThreadSanitizer"):
                if mark in text:
                    start = text.index(mark)
                    problems.append("the assistant's %s report:\n%s" % (mark, text[start:start + 3000]))
        if problems or not finished:
            for name in ("assistant.log", "at-spi.log"):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    print("--- %s\n%s" % (name, open(path).read()[-3000:]), file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)
    if problems:
        fail("\n".join(problems))
    print("accessibility test: every page named and in reading order with one focus, the links "
          "links, Return logs in, the failure announced, no password on the bus")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--assistant", required=True)
    parser.add_argument("--unitsim", required=True)
    parser.add_argument("--mesh", required=True)
    args = parser.parse_args()
    args.assistant, args.unitsim, args.mesh = (os.path.abspath(path) for path in
                                               (args.assistant, args.unitsim, args.mesh))
    for tool in ("unshare", "dbus-run-session", "Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            fail("%s is missing" % tool)
    if not os.path.exists(LAUNCHER):
        fail("%s is missing (Debian package at-spi2-core)" % LAUNCHER)
    stage = os.environ.get("SARN_A11Y_STAGE")
    if stage is None:
        return rerun_in_private_network(sys.argv[1:])
    if stage == "network":
        return rerun_on_private_buses(sys.argv[1:])
    return inner(args)


if __name__ == "__main__":
    sys.exit(main())
