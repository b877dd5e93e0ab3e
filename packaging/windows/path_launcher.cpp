// The program that the installer puts on PATH, in a folder of its own (cmd\ in the install
// folder): it starts the program of its own name in the folder above it, with the same command
// line, console, standard handles and environment, and ends with that program's exit code. So
// PATH holds this file alone, never the folder of the DLLs beside the real program, which other
// programs that look for a DLL through PATH would load.
//
// It needs no DLL of its own (linked statically): Windows' kernel32 and C runtime only.
#include <windows.h>

namespace {

constexpr DWORD LONGEST_PATH = 32768;  // Windows' own limit, in characters
constexpr int EXIT_CANNOT_START = 70;  // the updater's status for an internal error

HANDLE program = nullptr;  // the started program, for the console handler

// Ctrl-C and Ctrl-Break reach every process of the console: the started program has them too
// and decides what they mean (the updater ends with its interrupted status), so this one waits
// on for that status. When the console closes, or the user logs off, Windows ends this process
// once the handler returns: it first gives the program the time Windows allows to finish.
BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    if (program)
        WaitForSingleObject(program, 10000);
    return FALSE;
}

// The command line after the program's own name, as Windows reads argv[0] (quoted: up to the
// next quote; else up to the first space or tab), unchanged: the started program parses the
// very text this one was given.
const wchar_t* arguments_after_program_name(const wchar_t* line) {
    if (*line == L'"') {
        ++line;
        while (*line && *line != L'"') ++line;
        if (*line)
            ++line;
    } else {
        while (*line && *line != L' ' && *line != L'\t') ++line;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    return line;
}

size_t length(const wchar_t* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

void append(wchar_t* to, size_t& at, const wchar_t* text) {
    for (size_t i = 0; text[i]; ++i) to[at++] = text[i];
    to[at] = 0;
}

// "<name>: cannot start <path>: <the system's reason>" on standard error (the name without
// its ".exe", as the program names itself).
void say_cannot_start(const wchar_t* name, const wchar_t* path, DWORD error) {
    static wchar_t message[2 * LONGEST_PATH + 1024];
    size_t at = 0;
    message[0] = 0;
    append(message, at, name);
    if (at > 4 && CompareStringOrdinal(message + at - 4, 4, L".exe", 4, TRUE) == CSTR_EQUAL)
        message[at -= 4] = 0;
    append(message, at, L": cannot start ");
    append(message, at, path);
    append(message, at, L": ");
    at += FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                         0, message + at, 1000, nullptr);
    if (at == 0 || message[at - 1] != L'\n')
        append(message, at, L"\r\n");
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    DWORD written = 0;
    if (GetConsoleMode(err, &mode)) {
        WriteConsoleW(err, message, DWORD(at), &written, nullptr);
        return;
    }
    static char utf8[4 * (2 * LONGEST_PATH + 1024)];
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, message, int(at), utf8, sizeof utf8, nullptr, nullptr);
    if (n > 0)
        WriteFile(err, utf8, DWORD(n), &written, nullptr);
}

}  // namespace

int main() {
    // This program's path: ...\cmd\sarn-k7-update.exe; the started one: ...\sarn-k7-update.exe.
    static wchar_t own[LONGEST_PATH];
    const DWORD own_length = GetModuleFileNameW(nullptr, own, LONGEST_PATH);
    if (own_length == 0 || own_length >= LONGEST_PATH)
        return EXIT_CANNOT_START;
    wchar_t* name = own + own_length;
    while (name > own && name[-1] != L'\\' && name[-1] != L'/') --name;
    wchar_t* parent_end = name > own ? name - 1 : own;  // the separator before the name
    while (parent_end > own && parent_end[-1] != L'\\' && parent_end[-1] != L'/') --parent_end;
    static wchar_t target[LONGEST_PATH];
    size_t at = 0;
    for (const wchar_t* c = own; c < parent_end; ++c) target[at++] = *c;
    append(target, at, name);

    // "<target>" and the arguments, as CreateProcess wants them: a writable copy.
    const wchar_t* arguments = arguments_after_program_name(GetCommandLineW());
    const size_t line_length = at + 3 + length(arguments);
    auto* line =
        static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, (line_length + 1) * sizeof(wchar_t)));
    if (!line)
        return EXIT_CANNOT_START;
    size_t line_at = 0;
    line[0] = 0;
    append(line, line_at, L"\"");
    append(line, line_at, target);
    append(line, line_at, L"\"");
    if (*arguments) {
        append(line, line_at, L" ");
        append(line, line_at, arguments);
    }

    // A job that ends the program with this one: a launcher that is killed (a time-out, the
    // task manager) leaves nothing behind. Where jobs cannot nest (before Windows 8) the program
    // runs without it.
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }

    SetConsoleCtrlHandler(on_console_event, TRUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(target, line, nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &started)) {
        say_cannot_start(name, target, GetLastError());
        return EXIT_CANNOT_START;
    }
    if (job)
        AssignProcessToJobObject(job, started.hProcess);
    program = started.hProcess;
    ResumeThread(started.hThread);
    CloseHandle(started.hThread);
    // As long as the program runs: its own waits are bounded, and this is the program to the
    // person who typed its name.
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD status = EXIT_CANNOT_START;
    GetExitCodeProcess(started.hProcess, &status);
    return int(status);
}
