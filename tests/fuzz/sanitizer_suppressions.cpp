// Reports from inside Qt that the fuzz targets reach and this project cannot fix. The sanitizers
// ask the program for this list at start-up; builds without them never call the function.
//
// LeakSanitizer: Qt 5.15's JSON reader loses a few hundred bytes when an object names the same
// key twice (kept as regressions/unit_info/duplicate-keys-qt-leak). Only allocations made under
// QJsonDocument::fromJson are ignored; every other leak still counts.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:QJsonDocument::fromJson\n";
}

// Qt is built without frame pointers, so the quick unwinder stops at the first frame inside it
// and the suppression above could not see QJsonDocument::fromJson: record the stacks with the
// full unwinder instead. That unwinder costs most of a run's time, so only the 12 innermost
// frames are kept (the reader's lost allocations are 9 frames below fromJson): with every frame,
// a target ran six times slower.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0:malloc_context_size=12";
}
