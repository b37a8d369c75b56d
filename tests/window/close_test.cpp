// A window's close held until it has no frame out, on offscreen, where
// updates come by Qt's own timer and a window stops being drawn only when
// the test says so, as the Wayland plugin does.
#include <private/qwindow_p.h>

#include <QApplication>
#include <QWidget>
#include <QWindow>
#include <QtTest>
#include <memory>

#include "window/close_between_frames.h"

class CloseTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QWidget> shownWindow() {
        auto window = std::make_unique<QWidget>();
        window->resize(200, 100);
        new FrameAwareClose(window.get());
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get())) return nullptr;
        return window;
    }

    static void unexpose(QWidget &window) {
        QWindow *handle = window.windowHandle();
        qt_window_private(handle)->exposed = false;
        QExposeEvent unexposed{QRegion()};
        QCoreApplication::sendEvent(handle, &unexposed);
    }

  private slots:
    // The close is refused at first, and made once the window's update comes.
    void closesWithTheNextUpdate() {
        const auto window = shownWindow();
        QVERIFY(window);
        QVERIFY(!window->close());
        QVERIFY(window->isVisible());
        QVERIFY(!window->close());  // asked again meanwhile: still one close
        QTRY_VERIFY(!window->isVisible());
    }

    // Held, then the window is no longer drawn: no frame comes back, so the
    // close is made at once, not at an update.
    void closesWhenNoLongerDrawn() {
        const auto window = shownWindow();
        QVERIFY(window);
        QVERIFY(!window->close());
        unexpose(*window);
        QVERIFY(!window->isVisible());
    }

    // A window not drawn when asked closes at once.
    void closesAtOnceWhenNotDrawn() {
        const auto window = shownWindow();
        QVERIFY(window);
        unexpose(*window);
        QVERIFY(window->close());
        QVERIFY(!window->isVisible());
    }
};

QTEST_MAIN(CloseTest)
#include "close_test.moc"
