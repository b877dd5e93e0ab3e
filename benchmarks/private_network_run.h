#pragma once
// A measuring program run in a private network namespace of its own (unshare -rn, loopback up
// and the default route on it), for benchmarks whose program asks on the real discovery port.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace bench {

// Runs `program` with `arguments` there, at most `limit_ms` (then kills it), and returns its
// standard output; a failed or killed run throws std::runtime_error with its error output.
QByteArray run_in_private_network(const QString& program, const QStringList& arguments,
                                  int limit_ms);

}  // namespace bench
