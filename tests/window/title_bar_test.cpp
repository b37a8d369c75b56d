// The title bar a window draws itself, on offscreen: its buttons answer a
// click made on them, press and release; elsewhere a window keeps the frame
// it is given.
#include "window/title_bar.h"

#include <QApplication>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <QtTest>
#include <memory>

namespace {

// A window with the bar above two buttons; shown, so clicks land.
struct BarWindow {
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    TitleBar *bar = new TitleBar(window.get());
    QPushButton *first = new QPushButton(QStringLiteral("first"));
    QPushButton *second = new QPushButton(QStringLiteral("second"));

    BarWindow() {
        window->setWindowTitle(QStringLiteral("Title"));
        auto *layout = new QVBoxLayout(window.get());
        layout->addWidget(bar);
        layout->addWidget(first);
        layout->addWidget(second);
        window->resize(300, 200);
        window->show();
    }

    // The middle of the square `fromRight` squares from the bar's right end.
    QPoint square(int fromRight) const {
        const int side = bar->height();
        return QPoint(bar->width() - fromRight * side + side / 2, side / 2);
    }
};

}  // namespace

class TitleBarTest : public QObject {
    Q_OBJECT

  private slots:
    void buttonsAnswerTheirClick_data() {
        QTest::addColumn<int>("pressedOn");
        QTest::addColumn<int>("releasedOn");
        QTest::addColumn<bool>("minimized");
        QTest::addColumn<bool>("closed");
        // Squares from the right: 1 close, 2 minimize, 4 the title.
        QTest::newRow("close") << 1 << 1 << false << true;
        QTest::newRow("minimize") << 2 << 2 << true << false;
        QTest::newRow("pressed on minimize, released on close") << 2 << 1 << false << false;
        QTest::newRow("pressed on close, released on minimize") << 1 << 2 << false << false;
        QTest::newRow("the title") << 4 << 4 << false << false;
    }
    void buttonsAnswerTheirClick() {
        QFETCH(int, pressedOn);
        QFETCH(int, releasedOn);
        QFETCH(bool, minimized);
        QFETCH(bool, closed);
        BarWindow shown;
        QVERIFY(QTest::qWaitForWindowExposed(shown.window.get()));
        QTest::mousePress(shown.bar, Qt::LeftButton, {}, shown.square(pressedOn));
        QTest::mouseMove(shown.bar, shown.square(releasedOn));
        QTest::mouseRelease(shown.bar, Qt::LeftButton, {}, shown.square(releasedOn));
        QCOMPARE(shown.window->isMinimized(), minimized);
        QCOMPARE(!shown.window->isVisible(), closed);
    }

    // Only the left button clicks.
    void otherButtonsDoNothing() {
        BarWindow shown;
        QVERIFY(QTest::qWaitForWindowExposed(shown.window.get()));
        QTest::mouseClick(shown.bar, Qt::RightButton, {}, shown.square(1));
        QTest::mouseClick(shown.bar, Qt::MiddleButton, {}, shown.square(2));
        QVERIFY(shown.window->isVisible());
        QVERIFY(!shown.window->isMinimized());
    }

    // Tab walks the window's own widgets, never the bar; a click on the
    // bar takes no focus from them either.
    void takesNoFocus() {
        BarWindow shown;
        QVERIFY(QTest::qWaitForWindowActive(shown.window.get()));
        shown.first->setFocus();
        QTest::mouseClick(shown.bar, Qt::LeftButton, {}, shown.square(4));
        QCOMPARE(QApplication::focusWidget(), shown.first);
        QTest::keyClick(shown.window.get(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), shown.second);
        QTest::keyClick(shown.window.get(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), shown.first);
    }

    // Named as the window, whatever its title becomes.
    void followsTheTitle() {
        BarWindow shown;
        QCOMPARE(shown.bar->accessibleName(), QStringLiteral("Title"));
        shown.window->setWindowTitle(QStringLiteral("Another"));
        QCOMPARE(shown.bar->accessibleName(), QStringLiteral("Another"));
    }

    // Off Wayland the window keeps the frame it is given: the content is the
    // whole window, and Qt is not told to draw no frame.
    void noBarOffWayland() {
        QWidget window;
        auto *content = new QVBoxLayout;
        QCOMPARE(layOutUnderTitleBar(&window, content), 0);
        QCOMPARE(window.layout(), content);
        QVERIFY(window.findChildren<TitleBar *>().isEmpty());
        QVERIFY(!(window.windowFlags() & Qt::FramelessWindowHint));
    }
};

QTEST_MAIN(TitleBarTest)
#include "title_bar_test.moc"
