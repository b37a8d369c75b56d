// The window layer: a text field sized to its whole text, two equal
// columns, a fixed-size window that grows and never shrinks.
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#include <qpa/qwindowsysteminterface.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QVBoxLayout>
#include <QWindow>
#include <QtTest>
#include <algorithm>
#include <cmath>

#include "window/equal_columns.h"
#include "window/growing_window.h"
#include "window/whole_text_edit.h"

namespace {

// The offscreen platform notes at each growth that it keeps no size hints.
QtMessageHandler qtestHandler = nullptr;
void dropSizeHintNotice(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    if (!text.contains("propagateSizeHints")) qtestHandler(type, context, text);
}

// Many lines of `line`, with `odd` put in every so often, so that whatever
// is odd about it falls on every kind of place a slice may end.
QByteArray longBytes(const QByteArray &line, const QByteArray &odd) {
    QByteArray all;
    for (int i = 0; i < 200000; ++i) {
        all += line;
        if (i % 7 == 0) all += odd;
        all += '\n';
    }
    return all;
}

// What the process holds of the system's memory, in bytes: the C library
// keeps much of what is freed until it is trimmed.
std::size_t residentBytes() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? std::size_t(fields[1].toULongLong()) * std::size_t(getpagesize())
                             : 0;
}

// What one more line adds, from the font alone: a plain text field lays
// each line out at the font's line spacing, rounded up to whole pixels.
int lineHeight(const WholeTextEdit &edit) {
    return static_cast<int>(std::ceil(QFontMetricsF(edit.font()).lineSpacing()));
}

// A text field alone in a window that grows with it, shown at 400 x 400.
struct FieldInGrowingWindow {
    QWidget window;
    WholeTextEdit *edit = new WholeTextEdit;
    FieldInGrowingWindow() {
        (new QVBoxLayout(&window))->addWidget(edit);
        new GrowingWindow(&window, QSize(400, 400));
        window.show();
    }
};

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { qtestHandler = qInstallMessageHandler(dropSizeHintNotice); }

    // Height in lines of text, as the field sizes itself.
    void wholeTextLines_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("lines");
        QTest::newRow("one line") << "abc" << 1;
        QTest::newRow("two lines") << "abc\ndef" << 2;
        QTest::newRow("trailing line feed adds an empty line") << "abc\n" << 2;
        QTest::newRow("empty") << "" << 1;
        QTest::newRow("carriage return does not break") << "abc\rdef" << 1;
        QTest::newRow("CR LF is one break") << "abc\r\ndef" << 2;
        QTest::newRow("line separator does not break") << QString("abc") + QChar(0x2028) + "d" << 1;
        QTest::newRow("paragraph separator does not break")
            << QString("abc") + QChar(0x2029) + "d" << 1;
        QTest::newRow("frame marks do not break")
            << QString("a") + QChar(0xFDD0) + "b" + QChar(0xFDD1) << 1;
        QTest::newRow("NUL is just a character") << QString("a") + QChar(0) + "b" << 1;
    }
    void wholeTextLines() {
        QFETCH(QString, text);
        QFETCH(int, lines);
        WholeTextEdit edit;
        edit.setWholeText("x");
        const int oneLine = edit.sizeHint().height();
        edit.setWholeText(text);
        QCOMPARE(edit.blockCount(), lines);
        QCOMPARE(edit.sizeHint().height(), oneLine + (lines - 1) * lineHeight(edit));
    }

    // A screen reader hears of the caret's move to the start of a new text
    // once, not of its trip along the text going in and back.
    void aNewTextMovesTheCaretOnce() {
        WholeTextEdit edit;
        edit.setWholeText("the first\ntext");
        static int caretMoves = 0;
        caretMoves = 0;
        QPlatformAccessibility *accessibility =
            QGuiApplicationPrivate::platformIntegration()->accessibility();
        accessibility->setActive(true);
        QAccessible::installUpdateHandler([](QAccessibleEvent *event) {
            if (event->type() == QAccessible::TextCaretMoved) ++caretMoves;
        });
        edit.setWholeText("a second,\nlonger text");
        QAccessible::installUpdateHandler(nullptr);
        accessibility->setActive(false);
        QCOMPARE(edit.toPlainText(), "a second,\nlonger text");
        QCOMPARE(edit.textCursor().position(), 0);
        QCOMPARE(caretMoves, 1);
    }

    // A new text is drawn on the field alone, as the display shows it: the
    // window under the field is not painted first, and nothing of the old
    // text stays where the new one has none.
    void aNewTextIsDrawnOnTheFieldAlone() {
        struct Window : QWidget {
            int paints = 0;
            void paintEvent(QPaintEvent *) override { ++paints; }
        } window;
        auto *edit = new WholeTextEdit;
        (new QVBoxLayout(&window))->addWidget(edit);
        new GrowingWindow(&window, QSize(400, 400));
        edit->setWholeText(QString("an old text, as wide as this\n").repeated(8));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Below the first line, where only the old text has any.
        const QRect below(edit->viewport()->mapTo(&window, QPoint(0, 2 * lineHeight(*edit))),
                          QSize(edit->viewport()->width(), 6 * lineHeight(*edit)));
        const QRgb ground = edit->viewport()->palette().color(QPalette::Base).rgb();
        const auto oldTextShows = [&] {
            const QImage shown = window.screen()->grabWindow(window.winId()).toImage();
            for (int y = below.top(); y <= below.bottom(); ++y)
                for (int x = below.left(); x <= below.right(); ++x)
                    if (shown.pixel(x, y) != ground) return true;
            return false;
        };
        QTRY_VERIFY(oldTextShows());
        QTest::qWait(50);  // the first paints all done
        window.paints = 0;

        edit->setWholeText("new");
        QTRY_VERIFY(!oldTextShows());
        QTest::qWait(50);
        QCOMPARE(window.paints, 0);
    }

    // The field draws its frame itself, as Qt's own field draws a border of
    // one line in the style's frame colour: the same pixels, scroll bars
    // and the square between them included.
    void framedAsQtFramesItsBorder() {
        QWidget window;
        auto *row = new QHBoxLayout(&window);
        auto *edit = new WholeTextEdit;
        auto *own = new QPlainTextEdit;
        own->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid palette(mid); }"));
        own->setLineWrapMode(QPlainTextEdit::NoWrap);
        const QString text = QString(QString(300, 'x') + '\n').repeated(100);
        edit->setWholeText(text);
        own->setPlainText(text);
        for (QPlainTextEdit *field : {static_cast<QPlainTextEdit *>(edit), own}) {
            field->setFixedSize(300, 200);
            field->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            field->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            field->setFocusPolicy(Qt::NoFocus);  // no caret in either
            row->addWidget(field);
        }
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QImage ours = edit->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QImage theirs = own->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // The edges and the corner; the bars' handles stand as each
        // document's own range has them.
        const int w = ours.width(), h = ours.height();
        const QWidget *down = own->verticalScrollBar();
        const QWidget *across = own->horizontalScrollBar();
        const QRect corner(QPoint(down->mapTo(own, QPoint()).x(), across->mapTo(own, QPoint()).y()),
                           QSize(down->width(), across->height()));
        for (const QRect &part : {QRect(0, 0, w, 1), QRect(0, h - 1, w, 1), QRect(0, 0, 1, h),
                                  QRect(w - 1, 0, 1, h), corner})
            QVERIFY2(ours.copy(part) == theirs.copy(part), qPrintable(QString("at %1,%2 %3x%4")
                                                                          .arg(part.x())
                                                                          .arg(part.y())
                                                                          .arg(part.width())
                                                                          .arg(part.height())));
    }

    // At its size hint the field shows everything: neither bar has range.
    void wholeTextNeedsNoScrolling_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("welcome") << "Bienvenido a esta GUI para Nginx \n creada por Quenlivo";
        QTest::newRow("long line") << QString(300, 'W');
        QTest::newRow("many lines") << QString("line\n").repeated(80);
        QTest::newRow("tabs") << "a\tb\t\tc\n\t\td";
        QTest::newRow("trailing blanks") << "wide   \nx";
    }
    void wholeTextNeedsNoScrolling() {
        QFETCH(QString, text);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *edit = new WholeTextEdit;
        layout->addWidget(edit);
        edit->setWholeText(text);
        window.resize(edit->sizeHint());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(edit->size(), edit->sizeHint());
        QCOMPARE(edit->verticalScrollBar()->maximum(), 0);
        QCOMPARE(edit->horizontalScrollBar()->maximum(), 0);
        // The caret at the very end needs no scroll either.
        edit->moveCursor(QTextCursor::End);
        QCOMPARE(edit->horizontalScrollBar()->value(), 0);
        QCOMPARE(edit->verticalScrollBar()->value(), 0);
    }

    // Bytes shown as UTF-8: one U+FFFD for each ill-formed sequence.
    void utf8_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("shown");
        const QChar bad(QChar::ReplacementCharacter);
        QTest::newRow("ASCII") << QByteArray("abc") << "abc";
        QTest::newRow("two, three, four bytes")
            << QByteArray("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")
            << QString::fromUtf8("\u00e9\u20ac\U0001F600");
        QTest::newRow("NUL kept") << QByteArray("a\0b", 3) << QString("a") + QChar(0) + "b";
        QTest::newRow("stray bytes") << QByteArray("a\xff\xfe") << QString("a") + bad + bad;
        QTest::newRow("lone continuation") << QByteArray("\x80x") << QString(bad) + "x";
        QTest::newRow("cut short") << QByteArray("\xe2\x82x") << QString(2, bad) + "x";
        QTest::newRow("cut short at the end")
            << QByteArray("x\xf0\x9f\x98") << QString("x") + QString(3, bad);
        QTest::newRow("overlong") << QByteArray("\xc0\xaf") << QString(bad) + bad;
        QTest::newRow("overlong three bytes") << QByteArray("\xe0\x80\xaf") << QString(3, bad);
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QString(3, bad);
        QTest::newRow("past U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << QString(4, bad);
        QTest::newRow("sequence broken by ASCII") << QByteArray(
                                                         "\xf0\x9f"
                                                         "A")
                                                  << QString(2, bad) + "A";
    }
    void utf8() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, shown);
        WholeTextEdit edit;
        edit.setWholeUtf8(std::string(bytes.constData(), std::size_t(bytes.size())));
        QCOMPARE(edit.toPlainText(), shown);
    }

    void wholeTextFollowsTyping() {
        WholeTextEdit edit;
        edit.setWholeText("ab");
        const QSize before = edit.sizeHint();
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        edit.moveCursor(QTextCursor::End);
        QTest::keyClicks(&edit, "cdefgh");
        QVERIFY(edit.sizeHint().width() > before.width());
        QTest::keyClick(&edit, Qt::Key_Return);
        QCOMPARE(edit.sizeHint().height(), before.height() + lineHeight(edit));
    }

    // Writing the same text again leaves the field as any replacement does.
    void sameTextAgainActsAsAReplacement() {
        WholeTextEdit edit;
        edit.setWholeText("first line\nsecond");
        edit.moveCursor(QTextCursor::End);
        edit.moveCursor(QTextCursor::StartOfLine, QTextCursor::KeepAnchor);
        edit.setWholeText("first line\nsecond");
        QCOMPARE(edit.textCursor().position(), 0);
        QVERIFY(!edit.textCursor().hasSelection());

        edit.moveCursor(QTextCursor::End);
        edit.insertPlainText(" typed");
        edit.setWholeText("first line\nsecond");
        QCOMPARE(edit.toPlainText(), "first line\nsecond");
        QCOMPARE(edit.textCursor().position(), 0);
        QVERIFY(!edit.document()->isUndoAvailable());
    }

    // A long text comes in by slices, events run between them, and the
    // whole of it ends up in the field exactly as one decoding gives it.
    void longTextArrivesWhole_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("short lines") << longBytes("abcd", "");
        QTest::newRow("multi-byte sequences")
            << longBytes("\xc3\xa9t\xc3\xa9", "\xe2\x82\xac\xf0\x9f\x98\x80");
        QTest::newRow("ill-formed bytes") << longBytes("x", "\xf0\x9f\xe2\x82\x80\x80\x80\x80\xff");
    }
    void longTextArrivesWhole() {
        QFETCH(QByteArray, bytes);
        WholeTextEdit edit;
        QSignalSpy takenIn(&edit, &WholeTextEdit::takenIn);
        bool ranBetweenSlices = false;
        QTimer::singleShot(0, &edit, [&] { ranBetweenSlices = edit.isTakingIn(); });
        edit.setWholeUtf8(std::string(bytes.constData(), std::size_t(bytes.size())));
        QVERIFY(edit.isTakingIn());
        QVERIFY(takenIn.wait(60000));
        QVERIFY(ranBetweenSlices);
        QCOMPARE(edit.toPlainText(), QString::fromUtf8(bytes));
        QCOMPARE(edit.textCursor().position(), 0);
        QVERIFY(!edit.document()->isModified());
        QVERIFY(!edit.document()->isUndoAvailable());
    }

    // The same for a QString with surrogate pairs and carriage returns
    // falling on every place a slice may end: it arrives as given, each
    // return with its stand-in.
    void longStringArrivesWhole() {
        const QString line = QString::fromUtf8("a\U0001F600\r\U0001F600b");
        QString text;
        for (int i = 0; i < 60000; ++i) text += line + (i % 3 ? "" : "\n");
        WholeTextEdit edit;
        QSignalSpy takenIn(&edit, &WholeTextEdit::takenIn);
        edit.setWholeText(text);
        QVERIFY(takenIn.wait(60000));
        QCOMPARE(edit.toPlainText(), QString(text).replace(u'\r', QChar(0x240D)));
    }

    // A text set while a long one is still coming in replaces it, and no
    // slice of the long one lands after it; nor does the old document's
    // retirement touch the new text.
    void replacementDuringSlicingWins() {
        const QByteArray longOne = longBytes("long", "");
        WholeTextEdit edit;
        QSignalSpy takenIn(&edit, &WholeTextEdit::takenIn);
        edit.setWholeUtf8(std::string(longOne.constData(), std::size_t(longOne.size())));
        QVERIFY(edit.isTakingIn());
        edit.setWholeText("exit status 1");
        QVERIFY(!edit.isTakingIn());
        QTest::qWait(300);
        QCOMPARE(edit.toPlainText(), "exit status 1");
        QCOMPARE(edit.blockCount(), 1);

        // The same after the long text is all in: its document is retired.
        edit.setWholeUtf8(std::string(longOne.constData(), std::size_t(longOne.size())));
        QVERIFY(takenIn.wait(60000));
        const QSize longSize = edit.sizeHint();
        edit.setWholeText("short");
        QTest::qWait(300);
        QCOMPARE(edit.toPlainText(), "short");
        QVERIFY(edit.sizeHint().height() < longSize.height());
    }

    // Select all and copy while the text still comes in: the copy is the
    // whole text, not the part already in; a selection that stops short of
    // the end copies only itself.
    void copyDuringIntakeIsWhole() {
        const QByteArray longOne = longBytes("copy\r", "\xc3\xa9");
        const QString whole = QString::fromUtf8(longOne).replace(u'\r', QChar(0x240D));
        WholeTextEdit edit;
        edit.setWholeUtf8(std::string(longOne.constData(), std::size_t(longOne.size())));
        QVERIFY(edit.isTakingIn());
        edit.selectAll();
        edit.copy();
        QVERIFY(edit.isTakingIn());
        QCOMPARE(QGuiApplication::clipboard()->text(), whole);

        QTextCursor start(edit.document());
        start.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor, 4);
        edit.setTextCursor(start);
        edit.copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), "copy");
    }

    // A copy holds exactly the characters selected, as plain text only (a
    // no-break space stays one), whether the text came as a string or as
    // bytes, whole or in part, before or after the user typed into it; and
    // it keeps them when the field gets a new text.
    void copyHoldsWhatIsSelected_data() {
        QTest::addColumn<bool>("asBytes");
        QTest::addColumn<QString>("typed");  // at the start, before the copy
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");  // -1: the end
        QTest::addColumn<QString>("copied");
        const QString shown = QString::fromUtf8("a\u00a0b\u240D\nc");
        for (const bool asBytes : {false, true}) {
            const char *kind = asBytes ? "bytes" : "string";
            QTest::addRow("%s, whole", kind) << asBytes << QString() << 0 << -1 << shown;
            QTest::addRow("%s, part", kind)
                << asBytes << QString() << 1 << 5 << QString::fromUtf8("\u00a0b\u240D\n");
            QTest::addRow("%s, whole after typing", kind)
                << asBytes << QStringLiteral("x") << 0 << -1 << "x" + shown;
        }
    }
    void copyHoldsWhatIsSelected() {
        QFETCH(bool, asBytes);
        QFETCH(QString, typed);
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(QString, copied);
        const QString text = QString::fromUtf8("a\u00a0b\r\nc");
        WholeTextEdit edit;
        if (asBytes)
            edit.setWholeUtf8(text.toStdString());
        else
            edit.setWholeText(text);
        QTest::keyClicks(&edit, typed);
        QTextCursor selection(edit.document());
        selection.setPosition(from);
        if (to < 0)
            selection.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        else
            selection.setPosition(to, QTextCursor::KeepAnchor);
        edit.setTextCursor(selection);
        edit.copy();
        const QMimeData *clip = QGuiApplication::clipboard()->mimeData();
        QCOMPARE(clip->formats(), QStringList{"text/plain"});
        QCOMPARE(clip->text(), copied);
        QCOMPARE(clip->data("text/plain"), copied.toUtf8());

        edit.setWholeText("next");
        QCOMPARE(QGuiApplication::clipboard()->text(), copied);
    }

    // A replaced long text gives its document up by slices, and the field
    // goes on with the new text meanwhile. Once it is done, the field holds
    // no more memory than before the long text, whichever way the short
    // one came: no copy of the long text's bytes is kept.
    void replacedLongTextIsRetired_data() {
        QTest::addColumn<bool>("asBytes");
        QTest::newRow("replaced by a string") << false;
        QTest::newRow("replaced by bytes") << true;
    }
    void replacedLongTextIsRetired() {
        QFETCH(bool, asBytes);
        const QByteArray longOne = longBytes("retired", "");
        WholeTextEdit edit;
        edit.setWholeText("first");
        const std::size_t before = residentBytes();
        QSignalSpy takenIn(&edit, &WholeTextEdit::takenIn);
        edit.setWholeUtf8(std::string(longOne.constData(), std::size_t(longOne.size())));
        QVERIFY(takenIn.wait(60000));
        if (asBytes)
            edit.setWholeUtf8("next");
        else
            edit.setWholeText("next");
        QVERIFY(edit.isRetiring());
        QCOMPARE(edit.toPlainText(), "next");
        QTRY_VERIFY_WITH_TIMEOUT(!edit.isRetiring(), 60000);
        QCOMPARE(edit.toPlainText(), "next");
#if defined(__SANITIZE_THREAD__)
        QSKIP("ThreadSanitizer's allocator keeps what is freed, whatever malloc_trim does");
#elif defined(__SANITIZE_ADDRESS__)
        // Even with its quarantine drained, the shadow of the freed pages
        // stays resident (some 1.7 MB for this text).
        QSKIP("AddressSanitizer keeps what is freed, and its shadow, whatever malloc_trim does");
#endif
        // The trim runs on a thread of its own: its effect comes soon after.
        QTRY_VERIFY_WITH_TIMEOUT(residentBytes() < before + std::size_t(longOne.size()) / 8, 10000);
        const std::size_t after = residentBytes();
        QVERIFY2(after < before + std::size_t(longOne.size()) / 8,
                 qPrintable(QStringLiteral("%1 bytes in use after, %2 before, text of %3")
                                .arg(after)
                                .arg(before)
                                .arg(longOne.size())));
    }

    // The same long text again while it comes in does not start over.
    void sameLongTextAgainGoesOn() {
        const QByteArray longOne = longBytes("same", "");
        const std::string bytes(longOne.constData(), std::size_t(longOne.size()));
        WholeTextEdit edit;
        QSignalSpy takenIn(&edit, &WholeTextEdit::takenIn);
        edit.setWholeUtf8(bytes);
        QTest::qWait(20);
        edit.setWholeUtf8(bytes);
        QVERIFY(!takenIn.isEmpty() || takenIn.wait(60000));
        QCOMPARE(takenIn.count(), 1);
        QCOMPARE(edit.toPlainText(), QString::fromUtf8(longOne));
    }

    void wholeTextFollowsFont() {
        WholeTextEdit edit;
        edit.setWholeText("some text");
        const QSize before = edit.sizeHint();
        QFont font = edit.font();
        font.setPixelSize(font.pixelSize() > 0 ? font.pixelSize() * 2 : 26);
        edit.setFont(font);
        QVERIFY(edit.sizeHint().width() > before.width());
        QVERIFY(edit.sizeHint().height() > before.height());
    }

    void equalColumns_data() {
        QTest::addColumn<int>("leftWidth");
        QTest::addColumn<int>("rightWidth");
        QTest::newRow("left wider") << 300 << 100;
        QTest::newRow("right wider") << 80 << 260;
        QTest::newRow("same") << 150 << 150;
    }
    void equalColumns() {
        QFETCH(int, leftWidth);
        QFETCH(int, rightWidth);
        QWidget window;
        auto *left = new QWidget;
        left->setMinimumSize(leftWidth, 50);
        auto *right = new QWidget;
        right->setMinimumSize(rightWidth, 80);
        auto *grid = new EqualColumns(left, right);
        grid->setContentsMargins(6, 6, 6, 6);
        grid->setSpacing(6);
        window.setLayout(grid);
        const int wider = std::max(leftWidth, rightWidth);
        QCOMPARE(grid->sizeHint(), QSize(2 * wider + 18, 80 + 12));

        for (const int extra : {0, 40}) {
            window.resize(grid->sizeHint() + QSize(extra, extra));
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            QCOMPARE(left->width(), right->width());
            QCOMPARE(left->width(), wider + extra / 2);
            QCOMPARE(left->geometry().topLeft(), QPoint(6, 6));
            QCOMPARE(right->x(), 6 + left->width() + 6);
            QCOMPARE(left->height(), window.height() - 12);
            QCOMPARE(right->height(), window.height() - 12);
        }
    }

    void growsAndNeverShrinks() {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *label = new QLabel("short");
        layout->addWidget(label);
        new GrowingWindow(&window, QSize(400, 400));
        QCOMPARE(window.size(), QSize(400, 400));  // before it is ever shown
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        label->setText(QString(120, 'M'));
        QTRY_VERIFY(window.width() > 400);
        const QSize wide = window.size();
        QCOMPARE(window.height(), 400);
        QCOMPARE(window.minimumSize(), wide);
        QCOMPARE(window.maximumSize(), wide);

        label->setText("short again");
        QTest::qWait(50);
        QCOMPARE(window.size(), wide);

        label->setText(QString("tall\n").repeated(60));
        QTRY_VERIFY(window.height() > 400);
        QCOMPARE(window.width(), wide.width());
    }

    void opensAtWhatTheContentNeeds() {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *label = new QLabel(QString(100, 'M'));
        layout->addWidget(label);
        new GrowingWindow(&window, QSize(400, 400));
        QCOMPARE(window.width(), layout->totalSizeHint().width());
        QCOMPARE(window.height(), 400);
    }

    // Still an ordinary decorated window, but nothing to maximize to.
    void offersNoMaximize() {
        QWidget window;
        new QVBoxLayout(&window);
        new GrowingWindow(&window, QSize(400, 400));
        const Qt::WindowFlags flags = window.windowFlags();
        QCOMPARE(window.windowType(), Qt::Window);
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::FramelessWindowHint));
        for (const Qt::WindowType kept : {Qt::WindowTitleHint, Qt::WindowSystemMenuHint,
                                          Qt::WindowMinimizeButtonHint, Qt::WindowCloseButtonHint})
            QVERIFY(flags.testFlag(kept));

        // A title bar may offer it anyway: the request is taken back.
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QSize size = window.size();
        window.windowHandle()->setWindowStates(Qt::WindowMaximized);
        QCOMPARE(window.windowHandle()->windowState(), Qt::WindowNoState);
        QTRY_COMPARE(window.size(), size);
        QVERIFY(!window.isMaximized());
    }

    // Past the screen's edge the window stops, less its frame, and the text
    // scrolls on each axis that overflows: the keys reach the last line and
    // the end of the widest one. A text that fits takes the bars away; the
    // window keeps its size.
    void stopsAtTheScreensEdgeAndScrolls_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("across");
        QTest::addColumn<bool>("down");
        QTest::newRow("wide and long")
            << QString(8000, 'W') + QString("\nx").repeated(5000) << true << true;
        QTest::newRow("long lines") << (QString(3000, 'w') + "\n").repeated(300) << true << true;
        QTest::newRow("only long") << QString("x\n").repeated(20000) << false << true;
        QTest::newRow("only wide") << QString(30000, 'W') << true << false;
    }
    void stopsAtTheScreensEdgeAndScrolls() {
        QFETCH(QString, text);
        QFETCH(bool, across);
        QFETCH(bool, down);
        FieldInGrowingWindow shown;
        QWidget &window = shown.window;
        WholeTextEdit *edit = shown.edit;
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QSignalSpy takenIn(edit, &WholeTextEdit::takenIn);
        edit->setWholeText(text);
        if (edit->isTakingIn()) QVERIFY(takenIn.wait(60000));

        const QSize frame = window.frameGeometry().size() - window.size();
        const QSize room = window.screen()->availableSize() - frame;
        QTRY_COMPARE(window.width(), across ? room.width() : 400);
        QTRY_COMPARE(window.height(), down ? room.height() : 400);
        QCOMPARE(edit->horizontalScrollBar()->isVisible(), across);
        QCOMPARE(edit->verticalScrollBar()->isVisible(), down);

        // The last line, then the end of the first (the widest).
        edit->setFocus();
        const auto caretShows = [edit] {
            return edit->viewport()->rect().contains(edit->cursorRect().center());
        };
        QTest::keyClick(window.windowHandle(), Qt::Key_End, Qt::ControlModifier);
        QCOMPARE(edit->textCursor().position(), edit->document()->characterCount() - 1);
        QVERIFY(caretShows());
        if (down) QVERIFY(edit->verticalScrollBar()->value() > 0);
        QTest::keyClick(window.windowHandle(), Qt::Key_Home, Qt::ControlModifier);
        QTest::keyClick(window.windowHandle(), Qt::Key_End);
        QCOMPARE(edit->textCursor().position(), edit->document()->firstBlock().length() - 1);
        QVERIFY(caretShows());
        if (across) QVERIFY(edit->horizontalScrollBar()->value() > 0);

        const QSize capped = window.size();
        edit->setWholeText("short");
        QTRY_VERIFY(!edit->verticalScrollBar()->isVisible());
        QVERIFY(!edit->horizontalScrollBar()->isVisible());
        QCOMPARE(edit->verticalScrollBar()->maximum(), 0);
        QCOMPARE(edit->horizontalScrollBar()->maximum(), 0);
        QTest::qWait(50);
        QCOMPARE(window.size(), capped);
    }

    // A bar on one axis takes room from the other: given exactly the room
    // the text needs on one axis and too little on the other, the field
    // shows both bars; with a bar's room to spare, only the one needed.
    void oneBarMayMakeTheOtherNeeded_data() {
        QTest::addColumn<int>("extraWidth");  // beyond the size hint; a bar's width when 1000
        QTest::addColumn<int>("extraHeight");
        QTest::addColumn<bool>("across");
        QTest::addColumn<bool>("down");
        QTest::newRow("too low, just wide enough") << 0 << -30 << true << true;
        QTest::newRow("too narrow, just high enough") << -30 << 0 << true << true;
        QTest::newRow("too low, a bar to spare across") << 1000 << -30 << false << true;
        QTest::newRow("too narrow, a bar to spare down") << -30 << 1000 << true << false;
        QTest::newRow("just the room it needs") << 0 << 0 << false << false;
    }
    void oneBarMayMakeTheOtherNeeded() {
        QFETCH(int, extraWidth);
        QFETCH(int, extraHeight);
        QFETCH(bool, across);
        QFETCH(bool, down);
        WholeTextEdit edit;
        edit.setWholeText(QString("a line of some width\n").repeated(12) + "end");
        const int bar = edit.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &edit);
        const auto extra = [bar](int given) { return given == 1000 ? bar : given; };
        edit.resize(edit.sizeHint() + QSize(extra(extraWidth), extra(extraHeight)));
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        QCOMPARE(edit.horizontalScrollBar()->isVisible(), across);
        QCOMPARE(edit.verticalScrollBar()->isVisible(), down);
        // Whatever shows, every line and column can be reached.
        edit.verticalScrollBar()->setValue(edit.verticalScrollBar()->maximum());
        edit.horizontalScrollBar()->setValue(edit.horizontalScrollBar()->maximum());
        QTextCursor widestEnd(edit.document()->firstBlock());
        widestEnd.movePosition(QTextCursor::EndOfBlock);
        QVERIFY(edit.cursorRect(widestEnd).right() < edit.viewport()->width());
        const QTextCursor last(edit.document()->lastBlock());
        QVERIFY(edit.cursorRect(last).bottom() < edit.viewport()->height());
    }

    // The wheel reaches the last line too.
    void wheelScrollsAnOverflowingText() {
        FieldInGrowingWindow shown;
        QWidget &window = shown.window;
        WholeTextEdit *edit = shown.edit;
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        edit->setWholeText(QString("line\n").repeated(400));
        QTRY_VERIFY(edit->verticalScrollBar()->isVisible());
        QScrollBar *bar = edit->verticalScrollBar();
        const QPoint inside = edit->viewport()->mapTo(&window, edit->viewport()->rect().center());
        for (int turn = 0; turn < 400 && bar->value() < bar->maximum(); ++turn) {
            QWindowSystemInterface::handleWheelEvent(window.windowHandle(), inside,
                                                     window.mapToGlobal(inside), QPoint(),
                                                     QPoint(0, -120));
            QCoreApplication::processEvents();
        }
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(bar->maximum() > 0);
    }

    // A line longer than a slice goes into the document whole, in one
    // insertion, however it arrives: a line fed to the layout piece by
    // piece is laid out again for every piece.
    void longLineGoesInWhole_data() {
        QTest::addColumn<bool>("asBytes");
        QTest::newRow("bytes") << true;
        QTest::newRow("string") << false;
    }
    void longLineGoesInWhole() {
        QFETCH(bool, asBytes);
        const QByteArray longLine(3 * 1024 * 1024, 'e');
        const QByteArray text = QByteArray("first\n") + longLine + "\nlast\n" + longLine;
        WholeTextEdit edit;
        QSignalSpy takenIn(&edit, &WholeTextEdit::takenIn);
        QList<int> added;
        connect(edit.document(), &QTextDocument::contentsChange, &edit,
                [&](int, int, int charsAdded) { added << charsAdded; });
        if (asBytes)
            edit.setWholeUtf8(std::string(text.constData(), std::size_t(text.size())));
        else
            edit.setWholeText(QString::fromLatin1(text));
        if (edit.isTakingIn()) QVERIFY(takenIn.wait(60000));
        QCOMPARE(edit.toPlainText(), QString::fromLatin1(text));
        // Every insertion that holds part of a long line holds all of it.
        for (const int chars : added)
            if (chars > 64 * 1024)
                QVERIFY2(chars >= longLine.size(), qPrintable(QString::number(chars)));
        QVERIFY(std::count_if(added.begin(), added.end(),
                              [&](int chars) { return chars >= longLine.size(); }) == 2);
    }

    // Pastes: nothing to paste pastes nothing (the toolkit's own insertion
    // crashes on a source with no formats); text goes in as plain text at
    // the caret, replacing the selection; a long one by slices, undone in
    // one step.
    void pasteTakesOnlyTextThatIsThere() {
        WholeTextEdit edit;
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        edit.setWholeText("abc");
        auto paste = [&](QMimeData *data) {
            QGuiApplication::clipboard()->setMimeData(data);
            edit.setFocus();
            QTest::keyClick(edit.windowHandle(), Qt::Key_V, Qt::ControlModifier);
        };
        paste(new QMimeData);
        QCOMPARE(edit.toPlainText(), "abc");
        auto *html = new QMimeData;
        html->setHtml("<b>bold</b>");
        paste(html);
        QCOMPARE(edit.toPlainText(), "abc");

        QTextCursor middle(edit.document());
        middle.setPosition(1);
        middle.setPosition(2, QTextCursor::KeepAnchor);
        edit.setTextCursor(middle);
        auto *text = new QMimeData;
        text->setText("X\rY");
        paste(text);
        QCOMPARE(edit.toPlainText(), QString("aX") + QChar(0x240D) + "Yc");
        QCOMPARE(edit.textCursor().position(), 4);

        QString longOne;
        for (int i = 0; i < 100000; ++i) longOne += "pasted line " + QString::number(i) + "\n";
        auto *longData = new QMimeData;
        longData->setText(longOne);
        paste(longData);
        QVERIFY(edit.isPasting());
        QTRY_VERIFY_WITH_TIMEOUT(!edit.isPasting(), 60000);
        QCOMPARE(edit.toPlainText(), QString("aX") + QChar(0x240D) + "Y" + longOne + "c");
        QCOMPARE(edit.textCursor().position(), 4 + longOne.size());
        edit.undo();
        QCOMPARE(edit.toPlainText(), QString("aX") + QChar(0x240D) + "Yc");

        // A new text cancels what of a paste is still to come.
        auto *again = new QMimeData;
        again->setText(longOne);
        paste(again);
        QVERIFY(edit.isPasting());
        edit.setWholeText("replaced");
        QVERIFY(!edit.isPasting());
        QTest::qWait(100);
        QCOMPARE(edit.toPlainText(), "replaced");
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
