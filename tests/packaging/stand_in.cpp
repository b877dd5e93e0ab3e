// Stands in for the program that the PATH launcher starts: it says what it was given (each
// argument as the C runtime's rules split the command line, its standard input, one variable of
// its environment) and ends with SARN_STAND_IN_EXIT's status (default 0) once its standard input
// ends; at Ctrl-C or Ctrl-Break at once, with that status (default 130, as the updater's).
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace {

void write(HANDLE to, const std::string& text) {
    DWORD written = 0;
    WriteFile(to, text.data(), DWORD(text.size()), &written, nullptr);
}

std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? size_t(n - 1) : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::string variable(const wchar_t* name) {
    wchar_t value[256];
    const DWORD n = GetEnvironmentVariableW(name, value, 256);
    return n > 0 && n < 256 ? utf8(value) : std::string();
}

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    write(GetStdHandle(STD_OUTPUT_HANDLE), "interrupted\n");
    const std::string status = variable(L"SARN_STAND_IN_EXIT");
    ExitProcess(status.empty() ? 130 : std::stoul(status));
}

}  // namespace

int main() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; arguments && i < count; ++i) write(out, "arg:" + utf8(arguments[i]) + "\n");
    write(out, "env:" + variable(L"SARN_STAND_IN_SAYS") + "\n");
    write(out, "pid:" + std::to_string(GetCurrentProcessId()) + "\n");
    write(GetStdHandle(STD_ERROR_HANDLE), "on standard error\n");
    std::string input;
    char buffer[512];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0)
        input.append(buffer, n);
    write(out, "stdin:" + input + "\n");
    return std::stoi("0" + variable(L"SARN_STAND_IN_EXIT"));
}
