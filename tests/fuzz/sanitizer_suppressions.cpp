// Reports from platform code that the fuzz targets reach and this project cannot fix. The
// sanitizers ask the program for this list at start-up; builds without them never call the
// function. Nothing under the project's own parsing is suppressed: every JSON text from the
// network goes through the project's reader, and a leak there fails the run.
extern "C" const char* __lsan_default_suppressions() {
    return "";
}
