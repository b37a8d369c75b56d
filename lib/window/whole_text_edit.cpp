#include "window/whole_text_edit.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <cmath>

#include "window/largest_side.h"

namespace {

// QTextLayout's widths are fixed-point and overflow past some 33 million
// pixels, so a very long line is measured in pieces, only as far as needed.
qreal blockWidth(const QTextBlock &block, const QFontMetricsF &metrics) {
    constexpr qsizetype piece = 4096;
    const QString text = block.text();
    if (text.size() <= piece) return block.layout()->maximumWidth();
    qreal width = 0;
    for (qsizetype at = 0; at < text.size() && width <= largestWindowSide; at += piece)
        width += metrics.horizontalAdvance(text.mid(at, piece));
    return width;
}

}  // namespace

WholeTextEdit::WholeTextEdit(QWidget *parent) : QPlainTextEdit(parent) {
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The style's own frame is a pen line that, at fractional scales (1.5),
    // falls on pixels the text area covers: three of its edges vanish. A
    // border the style sheet fills edge by edge stays whole at every scale;
    // palette(mid) is the colour the default style gives its frame.
    setStyleSheet(QStringLiteral("WholeTextEdit { border: 1px solid palette(mid); }"));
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
    // The same text again, untouched since: leave the document and put the
    // field in the state a replacement leaves (caret at the start, nothing
    // selected, nothing to undo) without laying the text out anew.
    if (shown == lastText_ && !document()->isModified()) {
        setTextCursor(QTextCursor(document()));
        document()->clearUndoRedoStacks();
        return;
    }
    setPlainText(shown);
    lastText_ = shown;
}

void WholeTextEdit::setWholeUtf8(std::string_view bytes) {
    setWholeText(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

void WholeTextEdit::keyPressEvent(QKeyEvent *event) {
    const bool backtab = event->key() == Qt::Key_Backtab ||
                         (event->key() == Qt::Key_Tab && event->modifiers() & Qt::ShiftModifier);
    // QPlainTextEdit keeps the focus on Shift+Tab while it is editable.
    if (backtab && QWidget::focusNextPrevChild(false)) return;
    QPlainTextEdit::keyPressEvent(event);
}

void WholeTextEdit::changeEvent(QEvent *event) {
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        cachedSize_ = QSize();
        updateGeometry();
    }
}

void WholeTextEdit::onContentsChanged() {
    // Asking the layout again costs a pass over the whole window; only a
    // new size is worth it.
    const QSize before = cachedSize_;
    cachedSize_ = QSize();
    if (naturalSize() != before) updateGeometry();
}

QSize WholeTextEdit::sizeHint() const { return naturalSize(); }

QSize WholeTextEdit::minimumSizeHint() const { return naturalSize(); }

QSize WholeTextEdit::naturalSize() const {
    if (cachedSize_.isValid()) return cachedSize_;
    QTextDocument *doc = document();
    QAbstractTextDocumentLayout *layout = doc->documentLayout();
    const qreal margin = doc->documentMargin();
    const QFontMetricsF metrics(font());
    qreal widest = 0;
    qreal height = 0;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        // Laying out every block, not only the visible ones, is what makes
        // the hint the whole text. The last block's rect holds the bottom margin.
        height += layout->blockBoundingRect(block).height();
        widest = std::max(widest, blockWidth(block, metrics));
        // No window can show more; the lines below would never be seen.
        if (height > largestWindowSide) break;
    }
    // The view keeps one margin above the text and a pixel below, and the
    // caret needs its width after the widest line.
    const int frame = 2 * frameWidth();
    const int width = static_cast<int>(std::ceil(widest + 2 * margin)) + cursorWidth() + frame;
    const int full = static_cast<int>(std::ceil(height + margin)) + 1 + frame;
    cachedSize_ = QSize(width, full);
    return cachedSize_;
}
