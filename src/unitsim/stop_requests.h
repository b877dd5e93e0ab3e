#pragma once
// How the simulator is asked from outside to stop. On POSIX systems: SIGINT (Ctrl-C) and
// SIGTERM. On Windows, where a console program gets no signal from another program (and
// QProcess::terminate() posts a window message that a console program never reads): Ctrl-C,
// Ctrl-Break and closing its console, which arrive as console control events. Everywhere, when
// asked for: the end of standard input, which lets the program that started the simulator stop
// it the same way on every system, by closing the pipe.
namespace unitsim {

// Installs the handlers; with `input_end`, the end of standard input asks to stop as well.
void watch_stop_requests(bool input_end);
// Whether a stop was asked for; the event loop polls it, since a signal handler may do nothing
// but set a flag.
bool stop_requested();
// Called once the simulator has closed everything: Windows ends a process whose console is
// being closed as soon as the handler returns, so the handler waits for this (a few seconds at
// most, as Windows allows).
void confirm_stopped();

}  // namespace unitsim
