#include "icon_source.h"

#include <QFile>

#include <stdexcept>

namespace generator {
namespace {

// One compiler (MSVC) refuses a string literal longer than about 16 K characters, and a
// concatenation of literals longer than about 64 K: the text is stored as an array of pieces,
// each a run of short literals well below both limits.
constexpr int piece_chars = 8192;
constexpr int line_chars = 92;

const char header_text[] = R"(#pragma once
// The application icon: a Windows icon file of fourteen images as one standard base64 text.
// Written by tools/asset_generator (sarn-asset-generator); do not edit by hand.
#include <QByteArray>

#include <cstddef>

namespace assistant {

class Icon {
public:
    // The base64 text in pieces, joined in order: no single string literal may be as long as
    // the whole text on every compiler.
    static const char* const img[];
    static const std::size_t img_pieces;

    // The whole base64 text: one line, padded.
    static QByteArray base64();
};

}  // namespace assistant
)";

void write_file(const QString& path, const QByteArray& text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

QByteArray source_text(const QByteArray& base64) {
    QByteArray text =
        "// Written by tools/asset_generator (sarn-asset-generator); do not edit by hand.\n"
        "#include \"icon.h\"\n\n"
        "namespace assistant {\n\n"
        "// clang-format off\n"
        "const char* const Icon::img[] = {\n";
    for (int piece = 0; piece < base64.size(); piece += piece_chars) {
        const QByteArray chunk = base64.mid(piece, piece_chars);
        for (int line = 0; line < chunk.size(); line += line_chars)
            text += "    \"" + chunk.mid(line, line_chars) + "\"\n";
        text += "    ,\n";
    }
    text +=
        "};\n"
        "// clang-format on\n\n"
        "const std::size_t Icon::img_pieces = sizeof(Icon::img) / sizeof(Icon::img[0]);\n\n"
        "QByteArray Icon::base64() {\n"
        "    QByteArray text;\n"
        "    for (std::size_t i = 0; i < img_pieces; ++i) text += img[i];\n"
        "    return text;\n"
        "}\n\n"
        "}  // namespace assistant\n";
    return text;
}

}  // namespace

void write_icon_source(const QString& directory, const QByteArray& ico_file) {
    write_file(directory + QStringLiteral("/icon.h"), header_text);
    write_file(directory + QStringLiteral("/icon.cpp"), source_text(ico_file.toBase64()));
}

}  // namespace generator
