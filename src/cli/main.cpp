// sarn-k7-update: the wizard's update, from the command line (see help_text() for the commands).
#include "commands.h"

int main(int argc, char* argv[]) {
    return cli::updater_main(argc, argv);
}
