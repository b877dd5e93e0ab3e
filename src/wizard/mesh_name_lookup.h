#pragma once
// The login window's host-name lookup: the mesh's local management name resolved to an IPv4
// address, shown on the console as its network's ".255" address. The address is only shown;
// nothing in the program uses it, so nothing keeps it.
#include <QString>

namespace wizard {

// The console line of one lookup of `host_name`: "10.0.0.1" gives "10.0.0.255"; a name that
// does not resolve to an IPv4 address gives "find broadcast timeout".
QString mesh_name_lookup_line(const QString& host_name);

}  // namespace wizard
