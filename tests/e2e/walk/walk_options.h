#pragma once
// What one walk is told on its command line.
#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

namespace walk {

// A command line the walk cannot follow; main() prints it with the usage text.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WalkOptions {
    QString assistant;             // the assistant executable to drive
    QString unitsim;               // the simulated mesh executable
    QString mesh;                  // the mesh description the simulator plays
    QString out_dir;               // screenshots, logs, the units' state and the report go here
    std::optional<QString> image;  // the firmware image to choose; generated when absent
    qint64 image_size = 4 * 1024 * 1024;
    QStringList silent_units;  // units whose management service never answers
    bool restart = false;      // press "Update Again" at the end and wait for the login window
    // Walk by the keyboard alone (Tab, Space, typing; no pointer), and find the focus ring on
    // every page where the walk stops to act.
    bool keyboard = false;
    // The assistant runs under Wine and sees this machine's files on this drive ("Z:"): the image's
    // path is typed, and expected back, in that form.
    std::optional<QString> windows_drive;
    // Set only in the copy of the walk that runs on the private X server started for it.
    std::optional<QString> display;

    // The arguments that give these options again (without --display).
    QStringList to_arguments() const;
};

WalkOptions parse_walk_options(const QStringList& arguments);

inline constexpr const char* WALK_USAGE =
    "usage: sarn-k7-walk --assistant EXE --unitsim EXE --mesh FILE.json --out DIR\n"
    "                    [--image FILE.bin | --image-size BYTES] [--silent-unit NAME]...\n"
    "                    [--restart] [--keyboard] [--windows-drive Z:]";

}  // namespace walk
