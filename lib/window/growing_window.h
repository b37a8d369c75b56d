// Keeps a top-level window at a fixed size that grows with its content.
//
// The window opens at the larger, on each axis, of the size asked for and
// what its layout needs; the user cannot resize it (minimum = maximum, which
// is what window managers read as "not resizable"). Whenever the content
// comes to need more room the window enlarges itself; it never shrinks.
// Growth stops at the X11 limit of 32767 pixels on each axis.
#pragma once

#include <QObject>
#include <QSize>

class QWidget;

class GrowingWindow : public QObject {
    Q_OBJECT

  public:
    // `window` must already have its layout. Sets its size at once, so it is
    // first shown at that size. The object lives as the window's child.
    GrowingWindow(QWidget *window, QSize asked);

    // Largest side an X11 window can have.
    static constexpr int maximumSide = 32767;

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    void fit();

    QWidget *window_;
};
