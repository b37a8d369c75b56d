// Long lines in the output area: drawn exactly as Qt's own field draws
// them wherever the view stands, at a cost of what shows, not of the line.
#include "window/long_lines.h"

#include <qpa/qwindowsysteminterface.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QScrollBar>
#include <QStyleHints>
#include <QWindow>
#include <QtTest>

#include "window/whole_text_edit.h"

namespace {

QString lineOf(const QString &unit, int length) {
    QString line;
    while (line.size() < length) line += unit;
    return line;
}

// Kerned pairs and a ligature, so that a line cut in the wrong place
// shows it.
const QString kerned = QStringLiteral("AVAT Tov. Wa fi ");

// The characters one repaint may lay out: what a view this wide shows at
// a pixel a character, and the piece of the line before it.
int shownBound(const WholeTextEdit &edit) {
    return edit.viewport()->width() + 2 * longDrawnLine + 64;
}

// What a field's text area shows, pixel by pixel. Only the pixels count:
// an opaque area is taken without an alpha channel, and the plain field's
// is see-through (its style sheet's border leaves the window under it).
QImage shownBy(const QPlainTextEdit &field) {
    return field.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Keys come to `window` as one burst the display hands over: no timer runs
// between them, as none would on a busy loop's single turn.
void keysAtOnce(QWindow *window, std::initializer_list<QKeyCombination> keys) {
    for (const QKeyCombination key : keys)
        for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
            QWindowSystemInterface::handleKeyEvent(window, type, key.key(),
                                                   key.keyboardModifiers());
    QWindowSystemInterface::flushWindowSystemEvents();
}

// What the field lays out while `act` runs.
template <typename Act>
std::size_t laidOutBy(const WholeTextEdit &edit, Act act) {
    const std::size_t before = edit.longLines().laidOut();
    act();
    return edit.longLines().laidOut() - before;
}

// The field and a plain QPlainTextEdit of the same size and frame, side by
// side in one window.
struct SideBySide {
    QWidget window;
    WholeTextEdit *edit = new WholeTextEdit;
    QPlainTextEdit *own = new QPlainTextEdit;
    SideBySide() {
        auto *row = new QHBoxLayout(&window);
        own->setLineWrapMode(QPlainTextEdit::NoWrap);
        own->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid palette(mid); }"));
        for (QPlainTextEdit *field : fields()) {
            field->setFixedSize(500, 120);
            field->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            // Neither shows a caret unless given the focus.
            field->setFocusPolicy(Qt::NoFocus);
            row->addWidget(field);
        }
    }
    QList<QPlainTextEdit *> fields() { return {edit, own}; }
    // Both at `at` of the horizontal range, with the same selection (none
    // when `selected` is 0) across the middle of what shows; what each
    // shows.
    std::pair<QImage, QImage> shownAt(double at, int selected) {
        const int value = static_cast<int>(edit->horizontalScrollBar()->maximum() * at);
        own->horizontalScrollBar()->setValue(value);
        const int middle = own->cursorForPosition(QPoint(250, 10)).position();
        for (QPlainTextEdit *field : fields()) {
            QTextCursor selection(field->document());
            selection.setPosition(std::max(middle - selected, 0));
            selection.setPosition(middle + selected, QTextCursor::KeepAnchor);
            field->setTextCursor(selection);
            field->horizontalScrollBar()->setValue(value);
        }
        return {shownBy(*edit), shownBy(*own)};
    }
};

}  // namespace

class LongLinesTest : public QObject {
    Q_OBJECT

  private slots:
    // Side by side with a plain QPlainTextEdit of the same size, text,
    // selection and scroll position, the field shows the same pixels: right
    // after the text came in, before the field has measured the line, and
    // once it has.
    void drawnAsQtDrawsIt_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<double>("at");  // of the horizontal range
        QTest::addColumn<bool>("measured");
        const QList<QPair<const char *, QString>> lines{
            {"kerned", lineOf(kerned, 200000)},
            {"tabs", lineOf(QStringLiteral("ab\tWAV\t\tx fi "), 200000)},
            // Far narrower than the font's average: a piece sized by the
            // average falls short of the right edge and must be widened.
            {"narrow", lineOf(QStringLiteral("il.:"), 200000)},
            {"marks, emoji, right to left",
             lineOf(QString::fromUtf8("e\u0301\u20ac\U0001F600\u0301 \u0644\u0639 ab "), 200000)},
        };
        for (const auto &[name, line] : lines)
            for (const bool measured : {false, true})
                for (const double at : {0.0, 0.37, 1.0})
                    QTest::addRow("%s at %.2f, %s", name, at, measured ? "measured" : "unmeasured")
                        << line << at << measured;
        // Drawn whole, never measured.
        const QString rightToLeft =
            lineOf(QString::fromUtf8("\u0627\u0644\u0639\u0631\u0628 "), 20000);
        for (const double at : {0.0, 0.37, 1.0})
            QTest::addRow("right to left at %.2f", at) << rightToLeft << at << true;
    }
    void drawnAsQtDrawsIt() {
        QFETCH(QString, line);
        QFETCH(double, at);
        QFETCH(bool, measured);
        SideBySide shown;
        shown.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&shown.window));
        // One line goes in at once; no event passes until it is drawn.
        shown.edit->setWholeText(line);
        shown.own->setPlainText(line);
        QVERIFY(!shown.edit->isTakingIn());
        QCOMPARE(shown.edit->horizontalScrollBar()->maximum(),
                 shown.own->horizontalScrollBar()->maximum());
        if (measured) {
            shown.shownAt(at, 5);
            QTRY_VERIFY_WITH_TIMEOUT(!shown.edit->longLines().isPreparing(), 60000);
        }
        const auto [ours, theirs] = shown.shownAt(at, 5);
        QCOMPARE(shown.edit->longLines().isPreparing(), !measured);
        QCOMPARE(shown.edit->horizontalScrollBar()->value(),
                 shown.own->horizontalScrollBar()->value());
        QCOMPARE(ours.size(), theirs.size());
        QVERIFY(ours == theirs);
    }

    // Once the field has measured the line (between events, after its
    // first paint), a repaint lays out what shows wherever the view
    // stands, and so does each blink of the caret at the line's end.
    void repaintCostsWhatShows() {
        WholeTextEdit edit;
        edit.resize(600, 200);
        edit.setWholeText(lineOf(kerned, 1000000));
        edit.show();
        QVERIFY(QTest::qWaitForWindowActive(&edit));
        QVERIFY(!edit.isTakingIn());
        QScrollBar *across = edit.horizontalScrollBar();
        QVERIFY(across->maximum() > 1000000);
        QTRY_VERIFY_WITH_TIMEOUT(!edit.longLines().isPreparing(), 60000);
        for (const double at : {0.0, 0.5, 1.0}) {
            across->setValue(static_cast<int>(across->maximum() * at));
            const std::size_t laidOut = laidOutBy(edit, [&] { edit.viewport()->repaint(); });
            QVERIFY2(laidOut > 0 && laidOut <= std::size_t(shownBound(edit)),
                     qPrintable(QString("at %1: %2 characters").arg(at).arg(laidOut)));
        }

        edit.setFocus();
        QTest::keyClick(edit.windowHandle(), Qt::Key_End, Qt::ControlModifier);
        QCOMPARE(edit.textCursor().position(), 1000000);
        QCOMPARE(across->value(), across->maximum());
        QTest::qWait(100);
        const int blinks = 3;
        const std::size_t laidOut =
            laidOutBy(edit, [&] { QTest::qWait(blinks * QApplication::cursorFlashTime() / 2); });
        QVERIFY2(laidOut > 0 && laidOut <= std::size_t((blinks + 1) * shownBound(edit)),
                 qPrintable(QString("%1 characters in %2 blinks").arg(laidOut).arg(blinks)));
    }

    // Right after a long line came in, before the field has measured it, a
    // jump to its end (Ctrl+End) draws at a cost of what shows: the caret,
    // a selection made with the keys and the scroll bar stand as in Qt's own
    // field, and the caret's blink there costs what shows too.
    void jumpBeforeMeasured() {
        SideBySide shown;
        const QString line = lineOf(kerned, 1000000);
        for (QPlainTextEdit *field : shown.fields()) field->setFocusPolicy(Qt::StrongFocus);
        shown.window.show();
        QVERIFY(QTest::qWaitForWindowActive(&shown.window));
        QWindow *window = shown.window.windowHandle();
        WholeTextEdit &edit = *shown.edit;
        // Qt's own field draws the whole line at each paint: its caret would
        // blink off before it is grabbed.
        QStyleHints *hints = QGuiApplication::styleHints();
        const int flashTime = hints->cursorFlashTime();
        const auto blinking = qScopeGuard([&] { hints->setCursorFlashTime(flashTime); });
        hints->setCursorFlashTime(0);
        // Each field is shown with the focus.
        const auto jumpedTo = [&](QPlainTextEdit &field) {
            field.setFocus();
            // At once: between events the field would measure the line.
            const QKeyCombination left = Qt::ShiftModifier | Qt::Key_Left;
            keysAtOnce(window, {Qt::ControlModifier | Qt::Key_End, left, left, left});
            return shownBy(field);
        };
        edit.setWholeText(line);
        QVERIFY(!edit.isTakingIn());
        QImage ours;
        const std::size_t laidOut = laidOutBy(edit, [&] { ours = jumpedTo(edit); });
        QVERIFY2(laidOut > 0 && laidOut <= std::size_t(4 * shownBound(edit)),
                 qPrintable(QString("%1 characters").arg(laidOut)));
        QVERIFY(edit.longLines().isPreparing());
        QCOMPARE(edit.textCursor().selectedText(), line.right(3));
        QScrollBar *across = edit.horizontalScrollBar();
        QCOMPARE(across->value(), across->maximum());

        shown.own->setPlainText(line);
        const QImage theirs = jumpedTo(*shown.own);
        QCOMPARE(across->value(), shown.own->horizontalScrollBar()->value());
        QVERIFY(ours == theirs);

        hints->setCursorFlashTime(flashTime);
        edit.setFocus();
        const int blinks = 3;
        const std::size_t blinked = laidOutBy(edit, [&] { QTest::qWait(blinks * flashTime / 2); });
        QVERIFY2(blinked > 0 && blinked <= std::size_t((blinks + 1) * shownBound(edit)),
                 qPrintable(QString("%1 characters in %2 blinks").arg(blinked).arg(blinks)));
    }

    // A text set while a long line is still being measured replaces the
    // document: the measuring stops with it, and the new text is drawn.
    void replacedWhileMeasuring_data() {
        QTest::addColumn<QString>("next");
        QTest::newRow("by a short line") << "second";
        QTest::newRow("by a long line") << lineOf(QStringLiteral("second "), 2 * 1024 * 1024);
    }
    void replacedWhileMeasuring() {
        QFETCH(QString, next);
        WholeTextEdit edit;
        edit.resize(400, 120);
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        edit.setWholeText(lineOf(kerned, 2 * 1024 * 1024));
        QVERIFY(!edit.isTakingIn());
        edit.viewport()->repaint();
        QVERIFY(edit.longLines().isPreparing());
        edit.setWholeText(next);
        QTest::qWait(50);
        edit.horizontalScrollBar()->setValue(edit.horizontalScrollBar()->maximum());
        QTRY_VERIFY_WITH_TIMEOUT(!edit.longLines().isPreparing(), 60000);
        const std::size_t laidOut = laidOutBy(edit, [&] { edit.viewport()->repaint(); });
        QVERIFY(laidOut <= std::size_t(shownBound(edit)));
        QCOMPARE(edit.toPlainText(), next);
    }

    // A line edited since it was measured is measured afresh from where it
    // changed: what shows is the line as it stands, and typing at its end
    // costs what shows.
    void editedLineIsMeasuredAfresh() {
        SideBySide shown;
        const QString line = lineOf(kerned, 50000);
        shown.edit->setWholeText(line);
        shown.window.show();
        QVERIFY(QTest::qWaitForWindowActive(&shown.window));
        shown.edit->setFocus();
        QWindow *window = shown.window.windowHandle();
        QTest::keyClick(window, Qt::Key_End, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(!shown.edit->longLines().isPreparing(), 60000);
        // Typed at the end, what was measured before it stays.
        for (const char key : {'x', 'y', 'z'}) {
            const std::size_t laidOut = laidOutBy(*shown.edit, [&] {
                QTest::keyClick(window, key);
                shown.edit->viewport()->repaint();
            });
            QVERIFY2(laidOut <= std::size_t(shownBound(*shown.edit)),
                     qPrintable(QString("%1 characters").arg(laidOut)));
        }
        QTest::keyClick(window, Qt::Key_Home, Qt::ControlModifier);
        for (int i = 0; i < 4; ++i) QTest::keyClick(window, 'W');
        QCOMPARE(shown.edit->toPlainText(), "WWWW" + line + "xyz");
        shown.own->setPlainText(shown.edit->toPlainText());
        shown.edit->clearFocus();
        for (const double at : {0.5, 1.0}) {
            const auto [ours, theirs] = shown.shownAt(at, 0);
            QVERIFY2(ours == theirs, qPrintable(QString("at %1").arg(at)));
        }
    }
};

QTEST_MAIN(LongLinesTest)
#include "long_lines_test.moc"
