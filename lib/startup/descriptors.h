// Room for the descriptors the window needs.
//
// Shown, the window holds some ten descriptors (the display, the session
// and accessibility buses, Qt's wake-up events) and opens more for a while
// as it starts (font configuration) and as a command runs (its pipes).
// Each new image of the window (its first paint, a bigger window) comes
// from the X server as a shared-memory descriptor: with no free number to
// put it on, the message is lost and Qt waits for ever on its display
// connection, the window left black.
//
// So, first thing: where fewer than 64 descriptor numbers are free below
// the soft limit (RLIMIT_NOFILE), the window's images go over the display
// connection instead (QT_XCB_NO_MITSHM=1, unless set already; the commands
// get it as the launcher set it), so that drawing needs no descriptor.
// Where fewer than 16 are free, the window cannot start as it should
// (fonts fail to load first): only then is the soft limit raised toward
// the hard one, to 1024 at most, the usual default. Only then, for the
// commands inherit the raised limit and a spawn cannot give them the
// launcher's back. Raised to 64 free or more, the images use shared memory
// after all. Still fewer than 16, and the program ends with status 1 and a
// line ("tolmeran: cannot start: only 5 file descriptors can be opened
// (ulimit -n 8); it needs 16").
#pragma once

// Call in main() once the standard streams are filled, before anything
// else opens a file. Returns only when the start-up can go on.
void makeRoomForDescriptors();
