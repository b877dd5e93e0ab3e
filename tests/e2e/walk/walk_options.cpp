/*
 * Turns a walk's command line into WalkOptions and back again. Parsing reads the arguments from
 * left to right, then checks that the required ones are there, and last makes the paths absolute.
 * Because of that order, the list built from parsed options means the same in a process with
 * another working folder, and parsing it again leaves the paths as they are. Arguments that cannot
 * be followed end in a UsageError.
 */
#include "walk_options.h"

#include <QFileInfo>

namespace walk {

namespace {

// Moves `i` onto the value, so the caller's loop goes on with the next option. The value is taken
// as it stands, even with leading dashes: "--image-size -5" gets as far as the number check.
QString value_after(const QStringList& arguments, int& i) {
    if (i + 1 >= arguments.size())
        throw UsageError(arguments[i].toStdString() + " needs a value");
    return arguments[++i];
}

}  // namespace

// The list has no program name in front, whereas parse_walk_options skips element 0.
QStringList WalkOptions::to_arguments() const {
    QStringList arguments{
        QStringLiteral("--assistant"), assistant, QStringLiteral("--unitsim"), unitsim,
        QStringLiteral("--mesh"),      mesh,      QStringLiteral("--out"),     out_dir};
    // A chosen image wins: when both were given, the size is dropped here.
    if (image)
        arguments << QStringLiteral("--image") << *image;
    else
        arguments << QStringLiteral("--image-size") << QString::number(image_size);
    for (const QString& unit : silent_units) arguments << QStringLiteral("--silent-unit") << unit;
    if (restart)
        arguments << QStringLiteral("--restart");
    if (keyboard)
        arguments << QStringLiteral("--keyboard");
    if (windows_drive)
        arguments << QStringLiteral("--windows-drive") << *windows_drive;
    return arguments;
}

WalkOptions parse_walk_options(const QStringList& arguments) {
    WalkOptions options;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& name = arguments[i];
        if (name == QLatin1String("--assistant")) {
            options.assistant = value_after(arguments, i);
        } else if (name == QLatin1String("--unitsim")) {
            options.unitsim = value_after(arguments, i);
        } else if (name == QLatin1String("--mesh")) {
            options.mesh = value_after(arguments, i);
        } else if (name == QLatin1String("--out")) {
            options.out_dir = value_after(arguments, i);
        } else if (name == QLatin1String("--image")) {
            options.image = value_after(arguments, i);
        } else if (name == QLatin1String("--image-size")) {
            bool ok = false;
            options.image_size = value_after(arguments, i).toLongLong(&ok);
            // `ok` is false for text that is no number or overflows; 0 and -5 convert well and are
            // caught by the second test.
            if (!ok || options.image_size <= 0)
                throw UsageError("--image-size: not a positive number of bytes");
        } else if (name == QLatin1String("--silent-unit")) {
            // Repeats add up here; for the other options with a value the last one counts.
            options.silent_units << value_after(arguments, i);
        } else if (name == QLatin1String("--restart")) {
            options.restart = true;
        } else if (name == QLatin1String("--keyboard")) {
            options.keyboard = true;
        } else if (name == QLatin1String("--windows-drive")) {
            options.windows_drive = value_after(arguments, i);
        } else if (name == QLatin1String("--display")) {
            options.display = value_after(arguments, i);
        } else {
            throw UsageError("unknown argument " + name.toStdString());
        }
    }
    // Checked after the loop, so options may come in any order; an option given an empty value
    // counts as absent.
    for (const auto& [value, name] :
         {std::pair{&options.assistant, "--assistant"}, std::pair{&options.unitsim, "--unitsim"},
          std::pair{&options.mesh, "--mesh"}, std::pair{&options.out_dir, "--out"}}) {
        if (value->isEmpty())
            throw UsageError(std::string(name) + " is required");
    }
    // Paths are taken from where the walk was started: the programs it starts run elsewhere.
    for (QString* path : {&options.assistant, &options.unitsim, &options.mesh, &options.out_dir})
        *path = QFileInfo(*path).absoluteFilePath();
    if (options.image)
        options.image = QFileInfo(*options.image).absoluteFilePath();
    return options;
}

}  // namespace walk
