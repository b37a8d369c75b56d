// Closing a window on Wayland only between two of its frames.
//
// Qt 6.4's Wayland plugin lets each frame the compositor has answered go on
// a thread of its own, without a lock; hiding the window lets the same frame
// go on the GUI thread. A close that comes just as the compositor answers
// (a click on the title bar's close button right after the pointer's move
// redrew a button, say) lets it go twice, and the client library aborts the
// program. So there a close is held until the window has no frame out: it
// asks for an update, which Qt delivers only once the last frame is wholly
// back, and closes as it comes. A window the compositor does not draw (Qt
// gave up waiting for its frame, or it is not shown) has nothing to wait
// for and closes at once. Qt gives up on a frame after 100 ms, unless
// QT_WAYLAND_FRAME_CALLBACK_TIMEOUT says otherwise; where it is told never
// to, a window the compositor stopped drawing closes once it is drawn again.
//
// A close held so is refused at first (the close event is ignored), and
// then made again by the window itself, in the same way for every road to
// it: the title bar, the compositor, a signal's closing of all windows.
#pragma once

#include <QObject>

class QWidget;

// On Wayland, holds every close of the top-level `window` until it has no
// frame out; elsewhere, nothing. Call before the window is first shown.
void closeBetweenFrames(QWidget *window);

// The holding itself, on any platform. Lives as the window's child.
class FrameAwareClose : public QObject {
  public:
    explicit FrameAwareClose(QWidget *window);

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    bool onCloseAsked(QEvent *event);
    void closeNow();

    QWidget *const window_;
    bool held_ = false;
    bool closing_ = false;
};
