#include "window/whole_text_edit.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <cmath>

#include "window/growing_window.h"

WholeTextEdit::WholeTextEdit(QWidget *parent) : QPlainTextEdit(parent) {
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    connect(document(), &QTextDocument::contentsChanged, this, &WholeTextEdit::onContentsChanged);
}

void WholeTextEdit::setWholeText(const QString &text) {
    QString shown = text;
    for (QChar &c : shown) {
        switch (c.unicode()) {
            case u'\r':
                c = QChar(0x240D);
                break;
            case 0x2028:
                c = QChar(0x2424);
                break;
            case 0x2029:
                c = QChar(0x00B6);
                break;
            case 0xFDD0:
            case 0xFDD1:
                c = QChar(QChar::ReplacementCharacter);
                break;
            default:
                break;
        }
    }
    setPlainText(shown);
}

void WholeTextEdit::keyPressEvent(QKeyEvent *event) {
    const bool backtab = event->key() == Qt::Key_Backtab ||
                         (event->key() == Qt::Key_Tab && event->modifiers() & Qt::ShiftModifier);
    // QPlainTextEdit keeps the focus on Shift+Tab while it is editable.
    if (backtab && QWidget::focusNextPrevChild(false)) return;
    QPlainTextEdit::keyPressEvent(event);
}

void WholeTextEdit::onContentsChanged() {
    cachedSize_ = QSize();
    updateGeometry();
}

QSize WholeTextEdit::sizeHint() const { return naturalSize(); }

QSize WholeTextEdit::minimumSizeHint() const { return naturalSize(); }

QSize WholeTextEdit::naturalSize() const {
    if (cachedSize_.isValid()) return cachedSize_;
    QTextDocument *doc = document();
    QAbstractTextDocumentLayout *layout = doc->documentLayout();
    const qreal margin = doc->documentMargin();
    qreal widest = 0;
    qreal height = 0;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        // Laying out every block, not only the visible ones, is what makes
        // the hint the whole text. The last block's rect holds the bottom margin.
        height += layout->blockBoundingRect(block).height();
        widest = std::max(widest, block.layout()->maximumWidth());
        // No window can show more; the lines below would never be seen.
        if (height > GrowingWindow::maximumSide) break;
    }
    // The view keeps one margin above the text and a pixel below, and the
    // caret needs its width after the widest line.
    const int frame = 2 * frameWidth();
    const int width = static_cast<int>(std::ceil(widest + 2 * margin)) + cursorWidth() + frame;
    const int full = static_cast<int>(std::ceil(height + margin)) + 1 + frame;
    cachedSize_ = QSize(width, full);
    return cachedSize_;
}
