#include "window/whole_text_edit.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <cmath>

#include "window/growing_window.h"

namespace {

// Decodes UTF-8; an ill-formed sequence counts as far as it could still have
// been well formed, and that much becomes one U+FFFD.
QString decodeUtf8(std::string_view bytes) {
    QString text;
    text.reserve(static_cast<qsizetype>(bytes.size()));
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        if (lead < 0x80) {
            text += QChar(lead);
            ++at;
            continue;
        }
        int needed = 0;
        unsigned char low = 0x80, high = 0xBF;  // bounds of the first continuation
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
        }
        char32_t code = lead & (0x7F >> (needed + 1));
        std::size_t next = at + 1;
        int got = 0;
        while (needed > 0 && got < needed && next < bytes.size()) {
            const auto byte = static_cast<unsigned char>(bytes[next]);
            if (byte < low || byte > high) break;
            code = (code << 6) | (byte & 0x3F);
            low = 0x80;
            high = 0xBF;
            ++next;
            ++got;
        }
        if (needed == 0 || got < needed) {
            text += QChar(QChar::ReplacementCharacter);
        } else if (code > 0xFFFF) {
            text += QChar(QChar::highSurrogate(code));
            text += QChar(QChar::lowSurrogate(code));
        } else {
            text += QChar(static_cast<char16_t>(code));
        }
        at = next;
    }
    return text;
}

// QTextLayout's widths are fixed-point and overflow past some 33 million
// pixels, so a very long line is measured in pieces, only as far as needed.
qreal blockWidth(const QTextBlock &block, const QFontMetricsF &metrics) {
    constexpr qsizetype piece = 4096;
    const QString text = block.text();
    if (text.size() <= piece) return block.layout()->maximumWidth();
    qreal width = 0;
    for (qsizetype at = 0; at < text.size() && width <= GrowingWindow::maximumSide; at += piece)
        width += metrics.horizontalAdvance(text.mid(at, piece));
    return width;
}

}  // namespace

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

void WholeTextEdit::setWholeUtf8(std::string_view bytes) { setWholeText(decodeUtf8(bytes)); }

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
