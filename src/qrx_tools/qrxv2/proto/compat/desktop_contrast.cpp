/*
 * Reads the desktop's contrast state afresh on each call: through system calls on Windows,
 * elsewhere from an environment variable, with no colours.
 */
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
    // Windows requires the structure's size to be set before the call.
    contrast.cbSize = sizeof(contrast);
    if (!SystemParametersInfoW(SPI_GETHIGHCONTRAST, contrast.cbSize, &contrast, 0))
        return false;
    return (contrast.dwFlags & HCF_HIGHCONTRASTON) != 0;
#else
    // An unset variable gives an empty array, hence false.
    return qgetenv(DESKTOP_THEME_VARIABLE).toLower().contains("highcontrast");
#endif
}

#ifdef _WIN32
namespace {
// GetSysColor gives 0x00BBGGRR.
std::uint32_t system_colour(int index) {
    const COLORREF c = GetSysColor(index);
    // Swaps red and blue: 0x00332211 becomes 0x112233.
    return (std::uint32_t(GetRValue(c)) << 16) | (std::uint32_t(GetGValue(c)) << 8) | GetBValue(c);
}
}  // namespace
#endif

std::optional<ContrastThemeColours> contrast_theme_colours() {
#ifdef _WIN32
    // Keep the order of the struct's fields: they share one type, so a swap would still compile.
    return ContrastThemeColours{system_colour(COLOR_WINDOW),    system_colour(COLOR_WINDOWTEXT),
                                system_colour(COLOR_BTNTEXT),   system_colour(COLOR_HOTLIGHT),
                                system_colour(COLOR_HIGHLIGHT), system_colour(COLOR_HIGHLIGHTTEXT),
                                system_colour(COLOR_GRAYTEXT)};
#else
    return std::nullopt;
#endif
}

}  // namespace qrxv2::compat
