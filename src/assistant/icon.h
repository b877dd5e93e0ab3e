#pragma once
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
