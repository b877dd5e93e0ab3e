#pragma once
// What each row of the command table runs (commands.cpp): the handlers of the commands, of --help
// and --version, and of the generators the build runs.
#include "arguments.h"

#include <QString>

namespace cli {

// Where the report goes and in which form.
struct Destination {
    bool json = false;
    QString file;     // empty: standard output
    int columns = 0;  // a terminal's width, that the table fits in; 0: as wide as it needs
    // The closing sentence after the table: on a terminal, or anywhere with --verbose.
    bool closing_sentence = false;
};

// The program: reads its command line, runs the row it names, returns the exit status.
int updater_main(int argc, char* argv[]);

int run_help(const Arguments& args, const Destination& to);
int run_version(const Arguments& args, const Destination& to);
int run_generate_man(const Arguments& args, const Destination& to);
int run_generate_completion(const Arguments& args, const Destination& to);
int run_generate_manual_text(const Arguments& args, const Destination& to);
int run_complete_args(const Arguments& args, const Destination& to);
int run_scan_command(const Arguments& args, const Destination& to);
int run_update_command(const Arguments& args, const Destination& to);
int run_forget(const Arguments& args, const Destination& to);
int run_accept_command(const Arguments& args, const Destination& to);
int run_roster_command(const Arguments& args, const Destination& to);

}  // namespace cli
