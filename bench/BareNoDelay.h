#pragma once

#include <QtGlobal>

// Switches Nagle's algorithm off on this process's TCP connections to the port, as the terminal's client does with
// the connection Qt's HTTP thread opened: the bare clients the benchmarks measure against then send as it does.
void noDelayTo(quint16 port);
