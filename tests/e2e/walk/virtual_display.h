#pragma once
// A private X server (Xvfb) for one walk, so that nothing the walk types or clicks can reach the
// user's own desktop. Xvfb picks a free display number itself (-displayfd), which keeps walks
// that run side by side apart.
#include <QProcess>
#include <QString>

namespace walk {

class VirtualDisplay {
public:
    VirtualDisplay() = default;
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Starts the server and waits until it takes clients; WalkError when it cannot.
    void start();
    void close();

    // ":N", for the DISPLAY of the programs that should use it.
    const QString& name() const { return name_; }

private:
    QProcess server_;
    QString name_;
};

}  // namespace walk
