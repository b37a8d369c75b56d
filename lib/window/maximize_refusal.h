// Taking back a request to maximize a window that cannot change its size,
// or to make it full screen.
//
// On X11 the window manager reads min = max as "not resizable" and offers no
// maximize. On Wayland a compositor may maximize a window all the same (a
// key of its own), and where Qt 6.4 draws its title bar (a compositor that
// asks for one, title_bar.h) that bar's maximize button asks the compositor
// at once; a strict compositor (weston) then insists on the whole screen and
// cuts off a client whose size stays fixed. Qt sends its own reversal only
// once the compositor has answered, too late; so the reversal goes out here
// straight after the request, and the compositor, which answers both at
// once, never asks for the maximized size.
#pragma once

#include <Qt>

class QWindow;

// Call when `window` has just been asked into `state` (maximized or full
// screen): asks for the normal state again, on Wayland before the
// compositor answers.
void refuseMaximize(QWindow *window, Qt::WindowState state);
