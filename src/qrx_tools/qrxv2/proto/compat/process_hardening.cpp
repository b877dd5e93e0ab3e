#include "qrx_tools/qrxv2/proto/compat/process_hardening.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on
// From werapi.h, which mingw-w64's headers cannot include on their own; kernel32 exports it.
extern "C" HRESULT WINAPI WerSetFlags(DWORD flags);
constexpr DWORD WER_FAULT_REPORTING_FLAG_NOHEAP = 1;
#else
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qrxv2::compat {

void harden_process() {
#ifdef _WIN32
    // Before anything loads a library on demand: the program's folder and System32 only, never
    // the current folder or the PATH.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
#endif
    // Settled once for the process: libssh's later initialisation of libcrypto cannot turn the
    // configuration file back on.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

namespace {

std::mutex& dumps_mutex() {
    static std::mutex m;
    return m;
}

int dumps_off_count = 0;

#ifdef _WIN32
UINT saved_error_mode = 0;
#else
int saved_dumpable = 1;
rlimit saved_core{};
#endif

}  // namespace

NoCoreDumps::NoCoreDumps() {
    std::lock_guard lock(dumps_mutex());
    if (dumps_off_count++ > 0)
        return;
#ifdef _WIN32
    // No fault dialog (which would keep the process for a debugger), and a Windows Error
    // Reporting dump without the heap, where the secret lives. An administrator's LocalDumps
    // policy or an attached debugger can still read the memory: Windows offers no more.
    saved_error_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetErrorMode(saved_error_mode | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    WerSetFlags(WER_FAULT_REPORTING_FLAG_NOHEAP);
#else
    saved_dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    getrlimit(RLIMIT_CORE, &saved_core);
    // Not dumpable also keeps other processes of the same user from attaching to read it.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    rlimit none = saved_core;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &none);
#endif
}

NoCoreDumps::~NoCoreDumps() {
    std::lock_guard lock(dumps_mutex());
    if (--dumps_off_count > 0)
        return;
#ifdef _WIN32
    SetErrorMode(saved_error_mode);
    WerSetFlags(0);
#else
    setrlimit(RLIMIT_CORE, &saved_core);
    prctl(PR_SET_DUMPABLE, saved_dumpable > 0 ? saved_dumpable : 0, 0, 0, 0);
#endif
}

void wipe_memory(void* data, size_t size) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) p[i] = 0;
}

void wipe_string(QString& text) {
    // constData() does not detach: this is the buffer every copy shares. A literal's static
    // text is read-only (and was never a secret typed at run time): it is only let go.
    if (!text.isEmpty() && !text.data_ptr()->ref.isStatic())
        wipe_memory(const_cast<QChar*>(text.constData()), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

#ifdef _WIN32

QString replace_file(const QString& from, const QString& to) {
    if (MoveFileExW(reinterpret_cast<const wchar_t*>(from.utf16()),
                    reinterpret_cast<const wchar_t*>(to.utf16()),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return {};
    return QStringLiteral("error %1").arg(GetLastError());
}

bool is_symbolic_link(const QString& path) {
    const DWORD attributes = GetFileAttributesW(reinterpret_cast<const wchar_t*>(path.utf16()));
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

namespace {

// The accounts that may write anything of the user's: the user, the system, administrators.
bool is_trusted_writer(PSID sid, PSID user) {
    if (EqualSid(sid, user))
        return true;
    for (const WELL_KNOWN_SID_TYPE type :
         {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinCreatorOwnerSid}) {
        if (IsWellKnownSid(sid, type))
            return true;
    }
    return false;
}

QString sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return QStringLiteral("an unknown account");
    const QString s = QString::fromWCharArray(text);
    LocalFree(text);
    return s;
}

}  // namespace

QString writable_by_others(const QString& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring native = path.toStdWString();
    if (GetNamedSecurityInfoW(native.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return {};  // unreadable: the store's own open reports what is wrong
    QString reason;
    HANDLE token = nullptr;
    alignas(TOKEN_USER) unsigned char user_buffer[256];
    DWORD length = 0;
    PSID user = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        if (GetTokenInformation(token, TokenUser, user_buffer, sizeof user_buffer, &length))
            user = reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid;
        CloseHandle(token);
    }
    constexpr ACCESS_MASK WRITE_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                         DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                         GENERIC_ALL;
    if (!dacl) {
        reason = QStringLiteral("has no access list, so anyone may write it");
    } else if (user) {
        for (DWORD i = 0; i < dacl->AceCount && reason.isEmpty(); ++i) {
            ACE_HEADER* header = nullptr;
            if (!GetAce(dacl, i, reinterpret_cast<void**>(&header)))
                continue;
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
                continue;
            auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
            PSID sid = &ace->SidStart;
            if ((ace->Mask & WRITE_RIGHTS) && !is_trusted_writer(sid, user))
                reason =
                    QStringLiteral("has an access list that lets %1 write it").arg(sid_text(sid));
        }
    }
    LocalFree(descriptor);
    return reason;
}

#else

QString replace_file(const QString& from, const QString& to) {
    if (rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return {};
    return QString::fromLocal8Bit(strerror(errno));
}

bool is_symbolic_link(const QString& path) {
    struct stat st {};
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

QString writable_by_others(const QString& path) {
    struct stat st {};
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {};  // missing or unreadable: the store's own open reports what is wrong
    if (st.st_uid != getuid() && st.st_uid != 0)
        return QStringLiteral("belongs to another user (uid %1)").arg(st.st_uid);
    if (st.st_mode & S_IWOTH)
        return QStringLiteral("is writable by all users");
    if (st.st_mode & S_IWGRP)
        return QStringLiteral("is writable by its group");
    return {};
}

#endif

}  // namespace qrxv2::compat
