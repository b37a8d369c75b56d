// The frame an X11 window manager puts round a window, and the one request
// that moves a window it manages.
//
// Window managers publish a frame's extents in _NET_FRAME_EXTENTS once the
// window is framed, and earlier, on _NET_REQUEST_FRAME_EXTENTS, for a window
// not yet shown: so the window's first size can leave room for its frame.
// Without a window manager, or off X11, there is no frame to know.
#pragma once

#include <QMargins>

class QWindow;

// The frame's extents in native pixels; none off X11 or where nobody framed
// the window. Read from the server once, and again only once the window
// manager has changed them: each read is a round trip.
QMargins frameExtents(QWindow *window);

// Asks the window manager for the frame `window` (created, not yet shown)
// will get, and waits a moment for the answer; none when no answer comes.
QMargins askFrameExtents(QWindow *window);
