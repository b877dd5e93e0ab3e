// The assistant's upload alone, as a process of its own, for the memory benchmark (the image
// taken as a run takes it: one read for its size, CRC-32 and SHA-256, then the upload from that
// handle):
//   sarn-bench-upload-client HOST PORT USER IMAGE   (the password comes on standard input)
// Prints the unit's reply; exits 1 with the error on standard error when the upload fails.
#include "qrx_tools/qrxv2/application.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"
#include "wizard/known_hosts_location.h"
#include "wizard/run_image.h"

#include <QString>
#include <QTextStream>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: sarn-bench-upload-client HOST PORT USER IMAGE < password\n", stderr);
        return 2;
    }
    wizard::use_shared_known_hosts();
    QTextStream in(stdin);
    const QString password = in.readLine();
    try {
        qrxv2::QRXApplication app(QString::fromLocal8Bit(argv[1]), QString(argv[2]).toInt(),
                                  QString::fromLocal8Bit(argv[3]), password, 30);
        const auto image = wizard::RunImage::take(QString::fromLocal8Bit(argv[4]));
        const auto reply = app.request_from(qrxv2::qrx::OPCODE_FORCE_UPGRADE, image);
        app.close();
        std::fputs(reply.value_or(QString()).toUtf8().constData(), stdout);
        std::fputc('\n', stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "upload failed: %s\n", e.what());
        return 1;
    }
}
