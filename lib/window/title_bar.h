// A title bar the window draws itself, where the compositor leaves window
// frames to their clients.
//
// A Wayland compositor that offers no server-drawn frames (no
// xdg-decoration: weston, mutter) has Qt 6.4 draw its own title bar, and that
// one offers maximize whatever the window's flags say. There the window goes
// without Qt's frame and draws this bar above its content instead: the
// window's title, a minimize and a close button. A press elsewhere on the
// bar hands the move to the compositor; nothing on it maximizes.
// The bar takes no focus, so the window's Tab order stays its own. On X11,
// and where the compositor draws frames (KWin), the window keeps the frame
// it is given.
#pragma once

#include <QWidget>

class QLayout;
class QPainter;

// Whether the window must draw its own title bar: on Wayland, where the
// compositor offers no xdg-decoration. Asks the compositor (one round trip)
// at each call; the application must exist.
bool windowDrawsItsTitleBar();

// Lays `content` out as the whole of `window`, under a TitleBar where the
// window draws its own; Qt is then told to draw no frame. Returns the height
// the bar takes, 0 where there is none. Call before the window is shown.
int layOutUnderTitleBar(QWidget *window, QLayout *content);

class TitleBar : public QWidget {
    Q_OBJECT

  public:
    explicit TitleBar(QWidget *window);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;

  private:
    enum class Button { None, Minimize, Close };

    // Square, at the bar's right end: minimize, then close.
    QRect buttonRect(Button button) const;
    Button buttonAt(QPoint point) const;
    static void drawGlyph(QPainter &painter, Button button, QRect area, const QColor &ink);
    void setHovered(Button button);

    QWidget *window_;
    Button hovered_ = Button::None;
    // The button a press began on: a release there clicks it.
    Button pressed_ = Button::None;
};
