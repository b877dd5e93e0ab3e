#include "desktop_contrast.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <QByteArray>
#include <QtGlobal>
#endif

namespace qrxv2::compat {

bool desktop_asks_for_high_contrast() {
#ifdef _WIN32
    HIGHCONTRASTW contrast{};
    contrast.cbSize = sizeof(contrast);
    if (!SystemParametersInfoW(SPI_GETHIGHCONTRAST, contrast.cbSize, &contrast, 0))
        return false;
    return (contrast.dwFlags & HCF_HIGHCONTRASTON) != 0;
#else
    return qgetenv(DESKTOP_THEME_VARIABLE).toLower().contains("highcontrast");
#endif
}

}  // namespace qrxv2::compat
