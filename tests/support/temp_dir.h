#pragma once
// A temporary folder removed at the end of the test.
#include <QDir>
#include <QString>
#include <QTemporaryDir>

namespace test {

class TempDir {
public:
    TempDir() { dir_.setAutoRemove(true); }
    QString path() const { return dir_.path(); }
    QString file(const QString& name) const { return QDir(dir_.path()).filePath(name); }

private:
    QTemporaryDir dir_;
};

}  // namespace test
