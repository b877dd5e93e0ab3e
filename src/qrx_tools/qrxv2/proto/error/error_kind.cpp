/*
 * Turns caught exceptions into an ErrorKind, a message, a stable name for the kind, and a verdict
 * on whether the kind is lasting. Exceptions outside the Error family count as internal. The
 * functions taking an exception_ptr rethrow it locally to look at it and let nothing escape from
 * that rethrow, so they can be used on errors carried over from another thread.
 */
#include "qrx_tools/qrxv2/proto/error/error_kind.h"

namespace qrxv2 {

ErrorKind error_kind_of(const std::exception& error) {
    // The cast looks at the object's actual type, so classes derived from Error are recognised
    // through a plain std::exception reference.
    if (const auto* own = dynamic_cast<const Error*>(&error))
        return own->kind();
    return ErrorKind::internal;
}

ErrorKind error_kind_of(const std::exception_ptr& error) {
    // Rethrowing an empty pointer is undefined, so it must be caught here.
    if (!error)
        return ErrorKind::internal;
    try {
        // An exception_ptr gives no access to its object; rethrowing and catching is the way to
        // reach it.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return error_kind_of(e);
    } catch (...) {
        return ErrorKind::internal;
    }
}

QString error_message_of(const std::exception_ptr& error) {
    // An empty pointer gives an empty message, whereas a thrown object that is not a
    // std::exception gives "unknown error".
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

bool is_lasting(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::login_refused:
        case ErrorKind::host_key:
        case ErrorKind::file:
        case ErrorKind::precondition:
        case ErrorKind::interrupted:
        case ErrorKind::image_changed:
        case ErrorKind::image_checksum_mismatch:
        case ErrorKind::unsafe_store:
        case ErrorKind::not_accepted:
        case ErrorKind::internal:
            return true;
        // Kinds not listed above, such as timeout and connection, are not lasting. A newly added
        // kind lands here too unless it is listed.
        default:
            return false;
    }
}

const char* error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::timeout:
            return "timeout";
        case ErrorKind::connection:
            return "connection";
        case ErrorKind::login_refused:
            return "login_refused";
        case ErrorKind::host_key:
            return "host_key";
        case ErrorKind::protocol:
            return "protocol";
        case ErrorKind::unit_error:
            return "unit_error";
        case ErrorKind::file:
            return "file";
        case ErrorKind::ssh:
            return "ssh";
        case ErrorKind::os:
            return "os";
        case ErrorKind::precondition:
            return "precondition";
        case ErrorKind::interrupted:
            return "interrupted";
        case ErrorKind::image_changed:
            return "image_changed";
        case ErrorKind::image_checksum_mismatch:
            return "image_checksum_mismatch";
        case ErrorKind::unsafe_store:
            return "unsafe_store";
        case ErrorKind::not_accepted:
            return "not_accepted";
        case ErrorKind::internal:
            return "internal";
    }
    // Reached only for a value matching no case, such as an integer cast to ErrorKind. The strings
    // are literals, so callers may keep the pointer.
    return "internal";
}

}  // namespace qrxv2
