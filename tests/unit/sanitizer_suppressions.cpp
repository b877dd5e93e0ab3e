// ThreadSanitizer: Qt Core hands posted events from one thread to another under its own lock,
// built on uninstrumented atomics, so the queue's memory looks racy where it is not (the ticker's
// tests post from the ticker thread to the main thread). Only calls made from inside Qt Core are
// ignored; what the project's code shares between threads stays checked (the ticker's values
// cross under a lock of its own).
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt5Core.so\n";
}
