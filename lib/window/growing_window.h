// Keeps a top-level window at a fixed size that grows with its content.
//
// The window opens at the larger, on each axis, of the size asked for and
// what its layout needs; the user cannot resize it (minimum = maximum, which
// is what window managers read as "not resizable"). Whenever the content
// comes to need more room the window enlarges itself; it never shrinks.
// Growth stops at the available area of the screen the window is on, less
// the window manager's frame (on X11 asked of the window manager before the
// window is first shown, x11_frame.h), and at the largest side a window can
// have (largest_side.h): content that needs more must scroll. Sizes are
// worked out in the screen's pixels and rounded down to units, so that no
// scale lets the window pass the screen by a pixel. The first size obeys
// the same bound: a screen smaller than the size asked for gets a window
// that fits it. On X11, where a window knows its place, a window whose
// frame would cross the free area's edge (grown there, or moved there) is
// moved back inside it; a window manager that frames the window without
// saying so first (KWin) has the first size give way to its frame, once.
//
// A Wayland client learns neither its place, nor the panels, nor a frame the
// compositor draws. There the window grows by itself only as far as it
// stays on the screen from the middle of it, where compositors place a new
// window; a window that needs more, or that the room already cuts short,
// asks once to be maximized, which every compositor answers with the free
// area, frame included, and keeps that size from then on. At a scale other
// than 1 Qt cannot match the maximized size exactly (weston ends such a
// client), so there the window takes the free area no way: it opens within
// the output less what no Wayland session tells (borders, a title bar the
// compositor draws, a panel), which every compositor then places wholly
// inside its free area, and it grows no further, for where the compositor
// placed it (weston: anywhere inside) is not told either; the output area
// scrolls.
//
// Being fixed, the window offers no maximize button (its title, system menu,
// minimize and close buttons stay; where the window draws its own title
// bar, title_bar.h, so does that choice to go without Qt's frame); a request
// to maximize it or make it full screen, from a window manager that offers
// it anyway, is taken back at once (maximize_refusal.h).
#pragma once

#include <QMargins>
#include <QObject>
#include <QSize>

class QWidget;

class GrowingWindow : public QObject {
    Q_OBJECT

  public:
    // `window` must already have its layout and must not be shown yet. Sets
    // its size and window flags at once, so it is first shown with them. The
    // object lives as the window's child.
    GrowingWindow(QWidget *window, QSize asked);

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    void fit();
    // How large the window may grow where it is, in units.
    QSize room() const;
    // The frame round the window, in the screen's pixels.
    QMargins frame() const;
    void keepOnScreen();
    // On Wayland: how large the window may grow by itself; a window that
    // needs more takes the whole free area where the compositor puts it.
    QSize growthBound() const;
    bool needsTheFreeArea(QSize wanted) const;
    bool canTakeTheFreeArea() const;
    void takeTheFreeArea();
    void onWindowStateChanged(Qt::WindowState state);

    QWidget *window_;
    bool shown_ = false;
    QSize firstSize_;
    // Maximized at its own request: the compositor sized and placed it.
    bool placedByCompositor_ = false;
    // What the window manager said the frame would be, before it framed it.
    QMargins askedFrame_;
};
