/*
 * Turns a failed write of the image into an exception, sparing callers a check.
 */
#include "measure.h"

#include "support/qrx_files.h"

#include <stdexcept>

namespace bench {

void write_image(const QString& path, qint64 size) {
    if (!test::write_pattern_file(path, size))
        throw std::runtime_error("cannot write " + path.toStdString());
}

}  // namespace bench
