// Sanitizer reports from inside the platform libraries, which are not built with the sanitizers
// and synchronise in ways the sanitizers cannot see; for the widget tests and for the walk
// (tests/e2e/walk), both Qt GUI clients of an X server. The sanitizers ask the program for these
// lists at start-up; builds without them never call the functions.
//
// LeakSanitizer: once a window has been shown, Qt's D-Bus thread leaves a read buffer of libdbus
// behind at exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

// ThreadSanitizer: Qt's own threads (the X event reader, the D-Bus connection of the
// accessibility bridge) share data with the GUI thread through Qt's uninstrumented atomics, so
// the C library calls that Qt makes look racy. Only calls made from inside these libraries are
// ignored; this project's own code stays checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt5Core.so\n"
           "called_from_lib:libQt5Gui.so\n"
           "called_from_lib:libQt5Widgets.so\n"
           "called_from_lib:libQt5XcbQpa.so\n"
           "called_from_lib:libQt5DBus.so\n"
           "called_from_lib:libglib-2.0.so\n"
           // The X event reader's recvmsg marks file descriptors as written; when a worker's
           // new socket gets a number that X used before, the two look like a race.
           "race:libxcb.so.1\n"
           // With the calls above ignored, the X connection's lock is reported as still held
           // when the connection is closed at exit.
           "mutex:libxcb.so\n";
}
