// A library that says it was loaded: the moment a process loads it, it writes the file
// "<its own path>.loaded.<process id>". It stands for foreign code that a planted OpenSSL
// configuration names as a provider module. It is a valid provider that provides nothing, so a
// process that happens to read the plant at the same time (another test) goes on as before.
#ifdef _WIN32
#include <windows.h>
#define SARN_EXPORT extern "C" __declspec(dllexport)
#else
#include <dlfcn.h>
#include <unistd.h>
#define SARN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#include <cstdio>
#include <string>

namespace {

// OpenSSL's OSSL_DISPATCH, whose table ends with a zero entry.
struct Dispatch {
    int function_id;
    void (*function)();
};
const Dispatch NOTHING[] = {{0, nullptr}};

void say_loaded(const std::string& own_path, unsigned long pid) {
    if (FILE* f = std::fopen((own_path + ".loaded." + std::to_string(pid)).c_str(), "w"))
        std::fclose(f);
}

}  // namespace

SARN_EXPORT int OSSL_provider_init(const void*, const void*, const Dispatch** out, void** context) {
    *out = NOTHING;
    *context = nullptr;
    return 1;
}

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
    if (n > 0 && n < MAX_PATH)
        say_loaded(path, GetCurrentProcessId());
    return TRUE;
}
#else
namespace {

__attribute__((constructor)) void on_load() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&on_load), &info) && info.dli_fname)
        say_loaded(info.dli_fname, static_cast<unsigned long>(getpid()));
}

}  // namespace
#endif
