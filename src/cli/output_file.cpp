#include "output_file.h"

#include "qrx_tools/qrxv2/proto/compat/process_hardening.h"

#include <QFileInfo>
#include <QTemporaryFile>

namespace cli {

QString write_file_in_place(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    if (info.isDir())
        return QStringLiteral("it is a folder");
    QTemporaryFile aside(info.absolutePath() + QStringLiteral("/.") + info.fileName() +
                         QStringLiteral(".XXXXXX"));
    if (!aside.open())
        return aside.errorString();
    if (aside.write(bytes) != bytes.size() || !aside.flush())
        return aside.errorString();
    const QString written = aside.fileName();
    aside.close();  // Windows moves no open file
    const QString failure = qrxv2::compat::replace_file(written, info.absoluteFilePath());
    if (failure.isEmpty())
        aside.setAutoRemove(false);  // it is the file at `path` now
    return failure;
}

}  // namespace cli
