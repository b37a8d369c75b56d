// Keeps a top-level window at a fixed size that grows with its content.
//
// The window opens at the larger, on each axis, of the size asked for and
// what its layout needs; the user cannot resize it (minimum = maximum, which
// is what window managers read as "not resizable"). Whenever the content
// comes to need more room the window enlarges itself; it never shrinks.
// Growth stops at the available area of the screen the window is on, less
// the window manager's frame where it is known, and at the largest side a
// window can have (largest_side.h): content that needs more must scroll.
// A screen smaller than the size asked for gets a window that fits it.
//
// Being fixed, the window offers no maximize button (its title, system menu,
// minimize and close buttons stay); a request to maximize it, from a title
// bar that offers maximize anyway, is taken back at once (maximize_refusal.h).
#pragma once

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
    // How large the window may grow where it is.
    QSize room() const;
    void onWindowStateChanged(Qt::WindowState state);

    QWidget *window_;
};
