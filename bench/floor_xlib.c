/* The start-up floor: map one fixed-size window and fill it once per Expose.
 * Usage: bench_floor_xlib [WIDTH HEIGHT] */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdlib.h>

/* Speaks to the X server through Xlib alone and exits with 1 if no display opens. The event mask,
   size hints and close protocol are set before the window is mapped, so they already hold when the
   first Expose arrives. The loop then blocks between events until the window manager asks for a
   close. */
int main(int argc, char **argv) {
    unsigned int width = 468, height = 400;
    if (argc == 3) {
        width = (unsigned int)strtoul(argv[1], NULL, 10);
        height = (unsigned int)strtoul(argv[2], NULL, 10);
    }
    Display *display = XOpenDisplay(NULL);
    if (!display) return 1;
    const int screen = DefaultScreen(display);

    /* No background, as Qt does: the first pixels come from the client. */
    XSetWindowAttributes attributes;
    attributes.background_pixmap = None;
    attributes.event_mask = ExposureMask | StructureNotifyMask;
    const Window window =
        XCreateWindow(display, RootWindow(display, screen), 0, 0, width, height, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWBackPixmap | CWEventMask, &attributes);
    XStoreName(display, window, "bench floor");

    XSizeHints *hints = XAllocSizeHints();
    /* Equal minimum and maximum sizes ask the window manager not to offer resizing. */
    hints->flags = PMinSize | PMaxSize;
    hints->min_width = hints->max_width = (int)width;
    hints->min_height = hints->max_height = (int)height;
    XSetWMNormalHints(display, window, hints);
    XFree(hints);

    Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    /* Without this protocol, a window manager's close would typically cut the connection, and the
       loop would never reach its break. */
    XSetWMProtocols(display, window, &delete_window, 1);

    GC gc = XCreateGC(display, window, 0, NULL);
    XSetForeground(display, gc, 0xefefef);
    XMapWindow(display, window);

    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        /* count tells how many Expose events still follow: of a run 2, 1, 0 only the last fills. */
        if (event.type == Expose && event.xexpose.count == 0) {
            XFillRectangle(display, window, gc, 0, 0, width, height);
            XFlush(display);
        } else if (event.type == ClientMessage && (Atom)event.xclient.data.l[0] == delete_window) {
            break;
        }
    }
    XFreeGC(display, gc);
    XCloseDisplay(display);
    return 0;
}
