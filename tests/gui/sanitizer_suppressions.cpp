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

// ThreadSanitizer. Qt's locks and wait conditions wait on futexes of their own, which the
// sanitizer does not see, so every hand-over between Qt's threads and the GUI thread (posted
// events and queued arguments, the D-Bus and X reader threads' strings, the meta-type table)
// looks unsynchronised. The libraries' internal functions carry no symbols here and their frames
// no frame pointers, so a suppression cannot name them; each entry below is therefore as narrow
// as the reports allow, and none covers a race between two accesses of this project's own code.
// Qt Widgets and Qt D-Bus need no entry: no report comes from inside them.
extern "C" const char* __tsan_default_suppressions() {
    // Memory and string calls (malloc, free, new, delete, memcpy, memcmp) made from inside Qt
    // Core, Qt Gui and the X platform plugin are not watched; calls from our code still are.
    return "called_from_lib:libQt5Core.so\n"
           "called_from_lib:libQt5Gui.so\n"
           "called_from_lib:libQt5XcbQpa.so\n"
           // And those from inside Qt Network (the login window's host-name lookup): a block
           // that Qt Core released unseen and Qt Network took again would otherwise look like
           // one object written by two threads.
           "called_from_lib:libQt5Network.so\n"
           // libdbus, on Qt's D-Bus thread and the GUI thread, guards its connection with locks
           // and reference counts of its own (atomic operations that the sanitizer cannot see in
           // a library built without it). The tests talk to a private session bus; no code of
           // ours calls libdbus.
           "called_from_lib:libdbus-1.so\n"
           "called_from_lib:libQt5DBus.so\n"
           "race:libdbus-1.so\n"
           // The event loop's wake-up descriptor, made on Qt's D-Bus thread and written on the
           // GUI thread.
           "called_from_lib:libglib-2.0.so\n"
           // The X event reader's recvmsg marks file descriptors as written; when a worker's new
           // socket gets a number that X used before, the two look like a race.
           "race:libxcb.so.1\n"
           // The same, when the sanitizer no longer holds the stack of the GUI thread's earlier
           // use of the number: the report then names only the worker's socket(), whose one
           // access is to the descriptor's own record (no variable of a program is touched
           // inside socket()), and a number is given again only after the kernel closed it.
           // (Suppressions see the interceptor under its own name, which reports shorten.)
           "race:^__interceptor_socket$\n"
           // With Qt's calls above unwatched, the X connection's lock is reported as still held
           // when the connection is closed at exit.
           "mutex:libxcb.so\n";
}
