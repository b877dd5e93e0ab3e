#pragma once
// A private X server (Xvfb) for one walk, so that nothing the walk types or clicks can reach the
// user's own desktop. Each walk takes a free display number by its lock file, which keeps walks
// that run side by side apart, in any network namespace.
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
    // True once the server holds `number`; false when it ended because another server did.
    bool start_on(int number);

    QProcess server_;
    QString name_;
};

}  // namespace walk
