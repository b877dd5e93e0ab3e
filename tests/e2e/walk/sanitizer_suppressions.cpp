// The walk is a Qt GUI client of its X server, so the sanitizer builds see the same reports
// from inside the uninstrumented platform libraries as the widget tests do (see
// tests/gui/sanitizer_suppressions.cpp); the walk's own code stays checked. The sanitizers ask
// the program for these lists at start-up; builds without them never call the functions.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt5Core.so\n"
           "called_from_lib:libQt5Gui.so\n"
           "called_from_lib:libQt5XcbQpa.so\n"
           "called_from_lib:libQt5DBus.so\n"
           "called_from_lib:libglib-2.0.so\n"
           "mutex:libxcb.so\n";
}
