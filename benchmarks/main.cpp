// sarn-bench [--results FILE] [NAME...]: runs the named benchmarks (all by default) and prints
// their figures; with --results, also writes them and the machine's description to FILE.
// Exits 1 when a benchmark could not run; a missed target is reported, not an error.
#include "benchmarks.h"
#include "machine.h"
#include "report.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <exception>
#include <functional>
#include <map>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::vector<std::pair<QString, std::function<void(bench::Report&)>>> benchmarks{
        {QStringLiteral("crc32"), bench::crc32_share_of_upload},
        {QStringLiteral("upload"), bench::single_upload_against_scp},
        {QStringLiteral("parallel"), bench::eight_units_at_once},
        {QStringLiteral("client-memory"), bench::client_memory},
        {QStringLiteral("discovery"), bench::discovery_scale},
        {QStringLiteral("assistant-memory"), bench::assistant_memory},
        {QStringLiteral("mesh-delay"), bench::mesh_update_over_delay},
        {QStringLiteral("mesh-scale"), bench::mesh_update_at_scale},
        {QStringLiteral("scan-flood"), bench::scan_flood_memory},
    };
    QStringList args = app.arguments().mid(1);
    QString results;
    if (const int i = args.indexOf(QStringLiteral("--results")); i >= 0 && i + 1 < args.size()) {
        results = args.at(i + 1);
        args.removeAt(i + 1);
        args.removeAt(i);
    }
    QStringList known;
    for (const auto& [name, run] : benchmarks) known.append(name);
    for (const QString& a : args) {
        if (!known.contains(a)) {
            std::fprintf(stderr, "unknown benchmark %s; known: %s\n", qPrintable(a),
                         qPrintable(known.join(QLatin1Char(' '))));
            return 2;
        }
    }

    bench::Report report;
    bool failed = false;
    for (const auto& [name, run] : benchmarks) {
        if (!args.isEmpty() && !args.contains(name))
            continue;
        try {
            run(report);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "benchmark %s failed: %s\n", qPrintable(name), e.what());
            failed = true;
        }
    }
    report.print_table();
    if (!results.isEmpty()) {
        if (!report.write_markdown(results, bench::describe_machine())) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(results));
            return 1;
        }
        bench::say(QStringLiteral("written to ") + results);
    }
    return failed ? 1 : 0;
}
