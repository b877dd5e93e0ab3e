#pragma once
// Turns the text of a file dropped on a page into a local path. A file manager hands over the
// file's address (file:///C:/fw/image.bin on Windows, file:///home/u/my%20fw.bin elsewhere); the
// address is decoded, so names with blanks or non-ASCII letters arrive intact.
#include <QString>

namespace assistant {

enum class PathStyle { Posix, Windows };

// The style of the system the program runs on.
PathStyle native_path_style();

// A file address becomes its decoded local path; in the Windows style a drive letter loses the
// slash in front of it (file:///C:/fw/image.bin gives C:/fw/image.bin). Text that is not a file
// address is taken as a path already. When several files are dropped (one address per line),
// the last one is taken: it is the one whose name the drag test has looked at.
QString local_path_from_drop(const QString& dropped_text, PathStyle style = native_path_style());

}  // namespace assistant
