// A library that says it was loaded: the moment any process loads it, it writes the file
// "<its own path>.loaded". It stands for foreign code that a planted OpenSSL configuration
// names as a provider module; it provides nothing.
#ifdef _WIN32
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    wchar_t path[MAX_PATH + 16];
    const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return TRUE;
    lstrcatW(path, L".loaded");
    const HANDLE file =
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return TRUE;
}
#else
#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace {

__attribute__((constructor)) void say_loaded() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&say_loaded), &info) || !info.dli_fname)
        return;
    if (FILE* f = std::fopen((std::string(info.dli_fname) + ".loaded").c_str(), "w"))
        std::fclose(f);
}

}  // namespace
#endif
