#pragma once
// Whether the desktop asks programs for high contrast: the platform calls behind it live in this
// file pair alone.
namespace qrxv2::compat {

// The environment variable through which a Linux desktop names the GTK theme of its programs;
// GNOME's high-contrast themes are "HighContrast" and "HighContrastInverse".
inline constexpr char DESKTOP_THEME_VARIABLE[] = "GTK_THEME";

// Windows: the contrast theme is on (SystemParametersInfo SPI_GETHIGHCONTRAST, HCF_HIGHCONTRASTON).
// Elsewhere: GTK_THEME names a high-contrast theme (its name holds "HighContrast", in any case).
// Read when asked; false when it cannot be read.
bool desktop_asks_for_high_contrast();

}  // namespace qrxv2::compat
