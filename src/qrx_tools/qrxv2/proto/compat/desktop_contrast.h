#pragma once
// Whether the desktop asks programs for high contrast: the platform calls behind it live in this
// file pair alone.
#include <cstdint>
#include <optional>

namespace qrxv2::compat {

// The environment variable through which a Linux desktop names the GTK theme of its programs;
// GNOME's high-contrast themes are "HighContrast" and "HighContrastInverse".
inline constexpr char DESKTOP_THEME_VARIABLE[] = "GTK_THEME";

// Windows: the contrast theme is on (SystemParametersInfo SPI_GETHIGHCONTRAST, HCF_HIGHCONTRASTON).
// Elsewhere: GTK_THEME names a high-contrast theme (its name holds "HighContrast", in any case).
// Read when asked; false when it cannot be read.
bool desktop_asks_for_high_contrast();

// The colours of the system's contrast theme, each as 0xRRGGBB.
struct ContrastThemeColours {
    std::uint32_t window;
    std::uint32_t window_text;
    std::uint32_t button_text;
    std::uint32_t hot_light;  // links
    std::uint32_t highlight;
    std::uint32_t highlight_text;
    std::uint32_t gray_text;  // disabled text
};

// Windows: its system colours (GetSysColor), which the contrast theme sets. Elsewhere none: the
// toolkit's palette holds what the desktop gives.
std::optional<ContrastThemeColours> contrast_theme_colours();

}  // namespace qrxv2::compat
