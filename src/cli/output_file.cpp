#include "output_file.h"

#include "qrx_tools/qrxv2/proto/compat/process_hardening.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

namespace cli {

namespace {

// Made new (never an existing file, nor one through a link planted under its name) beside the
// destination, under a name no one can guess in advance.
bool open_aside(const QFileInfo& destination, QFile& aside) {
    for (int tries = 0; tries < 16; ++tries) {
        aside.setFileName(
            QStringLiteral("%1/.%2.%3")
                .arg(destination.absolutePath(), destination.fileName())
                .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0')));
        if (aside.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return true;
        if (!aside.exists())
            return false;  // not a name clash: the folder refuses
    }
    return false;
}

}  // namespace

QString write_file_in_place(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    if (info.isDir())
        return QStringLiteral("it is a folder");
    QFile aside;
    if (!open_aside(info, aside))
        return aside.errorString();
    QString failure;
    if (aside.write(bytes) != bytes.size() || !aside.flush())
        failure = aside.errorString();
    aside.close();  // Windows moves no open file
    if (failure.isEmpty())
        failure = qrxv2::compat::replace_file(aside.fileName(), info.absoluteFilePath());
    if (!failure.isEmpty())
        QFile::remove(aside.fileName());
    return failure;
}

}  // namespace cli
