#pragma once
// Values that this installation supplies rather than the protocol: the mesh system's local
// management host name and the maker's web addresses. Only reserved names are used, so nothing
// here can point at somebody's real site.
#include <QString>

namespace assistant::settings {

// Resolved at start-up; its subnet gives the broadcast address that is printed.
inline constexpr char mesh_host_name[] = "sarn.home.arpa";

// The help article behind the "FAQ-" link of the login window's "main unit not found" display.
inline constexpr int help_article_number = 3127;
inline constexpr char help_article_url[] = "https://support.sarn.example/faq/3127";

// The maker's firmware download page: caption of the import page's link, part of its note, and
// what the link opens.
inline constexpr char download_page_url[] = "https://support.sarn.example/k7/download";

// The forms carry these placeholders where a setting goes; the pages put the values in.
inline constexpr char download_page_placeholder[] = "DOWNLOAD_PAGE_URL";
inline constexpr char help_article_caption_placeholder[] = "FAQ-0000";

inline QString help_article_caption() {
    return QStringLiteral("FAQ-") + QString::number(help_article_number);
}

}  // namespace assistant::settings
