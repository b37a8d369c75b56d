#include "window/whole_text_edit.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOption>
#include <QTextBlock>
#include <algorithm>
#include <cmath>
#include <new>

#include "window/largest_side.h"
#include "window/text_intake.h"

WholeTextEdit::WholeTextEdit(QWidget *parent)
    : QPlainTextEdit(parent), intake_(new TextIntake(*this, [this] {
          return naturalSize().height() > measureLimit().height();
      })) {
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // A frame a line wide, drawn by the field itself (see event()).
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(1);
    connect(this, &QPlainTextEdit::textChanged, this, &WholeTextEdit::onTextChanged);
    connect(intake_, &TextIntake::takenIn, this, &WholeTextEdit::takenIn);
    connect(intake_, &TextIntake::pastesDone, this, &WholeTextEdit::onPastesDone);
    connect(intake_, &TextIntake::documentReplaced, this, &WholeTextEdit::followDocument);
    followDocument();
    nextPreparation_.setSingleShot(true);
    nextPreparation_.setInterval(0);
    connect(&nextPreparation_, &QTimer::timeout, this, &WholeTextEdit::onPreparationDue);
}

WholeTextEdit::~WholeTextEdit() = default;

void WholeTextEdit::setWholeText(const QString &text) { intake_->setText(text); }
void WholeTextEdit::setWholeUtf8(std::string bytes) { intake_->setUtf8(std::move(bytes)); }

void WholeTextEdit::showOutOfMemory() { intake_->showOutOfMemory(); }
bool WholeTextEdit::isTakingIn() const { return intake_->isTakingIn(); }
bool WholeTextEdit::isPasting() const { return intake_->isPasting(); }
bool WholeTextEdit::isRetiring() const { return intake_->isRetiring(); }
void WholeTextEdit::setRoomCheck(RoomCheck room) { intake_->setRoomCheck(std::move(room)); }

QMimeData *WholeTextEdit::createMimeDataFromSelection() const {
    const QTextCursor selection = textCursor();
    const bool reachesEnd = selection.selectionEnd() >= document()->characterCount() - 1;
    if (selection.selectionStart() == 0 && reachesEnd && !document()->isModified())
        return intake_->copyOfWhole();
    // Plain text, taken straight from the document: the toolkit's own copy
    // would also write the selection out as HTML and as an OpenDocument
    // file, which holds the GUI thread for seconds over a long text, and its
    // plain text would turn no-break spaces into spaces.
    QString text = selection.selectedText();
    text.replace(QChar::ParagraphSeparator, u'\n');
    if (isTakingIn() && reachesEnd) {
        try {
            text += intake_->rest();
        } catch (const std::bad_alloc &) {
            // What is in the field is still copied.
        }
    }
    auto *copied = new QMimeData;
    copied->setText(text);
    return copied;
}

bool WholeTextEdit::canInsertFromMimeData(const QMimeData *source) const {
    return source && source->hasText();
}

// Qt's own insertion reads the first of the source's formats, which the
// X11 clipboard with no owner does not have (a crash), asks a silent owner
// once for each format it tries, and puts a long text in at once.
void WholeTextEdit::insertFromMimeData(const QMimeData *source) {
    if (!source || isReadOnly()) return;
    // The list of formats is one question to the owner, and kept: an owner
    // that never answers costs the toolkit's clipboard timeout once.
    if (source->formats().isEmpty() || !source->hasText()) return;
    try {
        intake_->paste(source->text());
    } catch (const std::bad_alloc &) {
        // No room to read it: nothing of it is taken.
    }
}

void WholeTextEdit::keyPressEvent(QKeyEvent *event) {
    const bool backtab = event->key() == Qt::Key_Backtab ||
                         (event->key() == Qt::Key_Tab && event->modifiers() & Qt::ShiftModifier);
    // QPlainTextEdit keeps the focus on Shift+Tab while it is editable.
    if (backtab && QWidget::focusNextPrevChild(false)) return;
    if (isPasting()) {
        held_.emplace_back(event->clone());
        return;
    }
    // While a text comes in the document keeps no undo steps; the pastes
    // made meanwhile keep their own.
    if (event->matches(QKeySequence::Undo) && intake_->undoLastPaste()) return;
    QPlainTextEdit::keyPressEvent(event);
}

void WholeTextEdit::inputMethodEvent(QInputMethodEvent *event) {
    if (isPasting()) {
        held_.emplace_back(event->clone());
        return;
    }
    QPlainTextEdit::inputMethodEvent(event);
}

// What waited for the pastes goes in, in order, until it starts a paste
// of its own.
void WholeTextEdit::onPastesDone() {
    while (!held_.empty() && !isPasting()) {
        const std::unique_ptr<QEvent> event = std::move(held_.front());
        held_.pop_front();
        if (event->type() == QEvent::KeyPress)
            keyPressEvent(static_cast<QKeyEvent *>(event.get()));
        else
            inputMethodEvent(static_cast<QInputMethodEvent *>(event.get()));
    }
}

void WholeTextEdit::changeEvent(QEvent *event) {
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        cachedSize_ = QSize();
        updateGeometry();
        followOverflow();
    }
}

void WholeTextEdit::resizeEvent(QResizeEvent *event) {
    // Unwrapped, no line's layout depends on the width; Qt's own handling
    // of a new width drops every line's layout all the same, at each step
    // of the window's growth. The scroll range follows either way.
    if (event->oldSize().width() == event->size().width()) {
        QPlainTextEdit::resizeEvent(event);
    } else {
        QAbstractTextDocumentLayout *layout = document()->documentLayout();
        emit layout->documentSizeChanged(layout->documentSize());
    }
    followOverflow();
}

// The frame's own paint. The style's frame is a pen line that, at
// fractional scales (1.5), falls on pixels the text area covers: three of
// its edges vanish. Filled edge by edge, the border stays whole at every
// scale; the mid colour is the one the default style gives its frame. Then
// the square between two scroll bars, as the scroll area paints it.
bool WholeTextEdit::event(QEvent *event) {
    if (event->type() != QEvent::Paint) return QPlainTextEdit::event(event);
    QPainter painter(this);
    const QColor border = palette().color(QPalette::Mid);
    const int line = frameWidth();
    painter.fillRect(0, 0, width(), line, border);
    painter.fillRect(0, height() - line, width(), line, border);
    painter.fillRect(0, line, line, height() - 2 * line, border);
    painter.fillRect(width() - line, line, line, height() - 2 * line, border);
    const QScrollBar *across = horizontalScrollBar();
    const QScrollBar *down = verticalScrollBar();
    if (across->isVisible() && down->isVisible()) {
        QStyleOption corner;
        corner.initFrom(this);
        corner.rect =
            QRect(QPoint(down->mapTo(this, QPoint()).x(), across->mapTo(this, QPoint()).y()),
                  QSize(down->width(), across->height()));
        style()->drawPrimitive(QStyle::PE_PanelScrollAreaCorner, &corner, &painter, this);
    }
    return true;
}

// As QPlainTextEdit draws, but for lines too long to draw whole at every
// paint: Qt draws each glyph of a line wherever it falls, so those are
// drawn only where they show.
void WholeTextEdit::paintEvent(QPaintEvent *event) {
    QPainter painter(viewport());
    QPointF offset = contentOffset();
    QRect clip = event->rect();
    const qreal maximumWidth = document()->documentLayout()->documentSize().width();
    // The right margin stays clear of full-width selections.
    const int maxX =
        static_cast<int>(offset.x() + std::max(qreal(viewport()->width()), maximumWidth) -
                         document()->documentMargin() + cursorWidth());
    clip.setRight(std::min(clip.right(), maxX));
    painter.setClipRect(clip);
    painter.setBrushOrigin(offset);
    const QAbstractTextDocumentLayout::PaintContext context = getPaintContext();
    painter.setPen(context.palette.text().color());
    const bool editable = !isReadOnly();
    for (QTextBlock block = firstVisibleBlock(); block.isValid(); block = block.next()) {
        const QRectF rect = blockBoundingRect(block).translated(offset);
        QTextLayout *layout = block.layout();
        if (block.isVisible() && rect.bottom() >= clip.top() && rect.top() <= clip.bottom()) {
            const int start = block.position();
            const int length = block.length();
            QList<QTextLayout::FormatRange> selections;
            for (const QAbstractTextDocumentLayout::Selection &range : context.selections) {
                const int from = range.cursor.selectionStart() - start;
                const int to = range.cursor.selectionEnd() - start;
                if (from < length && to > 0 && to > from)
                    selections.append({from, to - from, range.format});
            }
            const bool caretHere =
                (editable || textInteractionFlags() & Qt::TextSelectableByKeyboard) &&
                context.cursorPosition >= start && context.cursorPosition < start + length;
            bool caretAsBlock =
                caretHere && overwriteMode() && context.cursorPosition != start + length - 1;
            if (caretAsBlock) {
                QTextCharFormat inverted;
                inverted.setForeground(palette().base());
                inverted.setBackground(palette().text());
                selections.append({context.cursorPosition - start, 1, inverted});
            }
            const int caret = caretHere && !caretAsBlock ? context.cursorPosition - start : -1;
            if (length > longDrawnLine) {
                longLines_.draw(painter, block, document()->defaultTextOption(), offset, selections,
                                clip, caret, cursorWidth());
            } else {
                layout->draw(&painter, offset, selections, clip);
                if (caret >= 0) layout->drawCursor(&painter, offset, caret, cursorWidth());
            }
        }
        offset.ry() += rect.height();
        if (offset.y() > viewport()->height()) break;
    }
    if (longLines_.isPreparing() && !nextPreparation_.isActive()) nextPreparation_.start();
}

void WholeTextEdit::followDocument() {
    disconnect(changes_);
    changes_ =
        connect(document(), &QTextDocument::contentsChange, this, [this](int at, int, int added) {
            longLines_.lineChanged(document()->findBlock(at), at, added);
        });
}

void WholeTextEdit::onPreparationDue() {
    if (longLines_.prepareSlice(*document(), std::chrono::milliseconds(8)))
        nextPreparation_.start();
}

void WholeTextEdit::onTextChanged() {
    // Asking the layout again costs a pass over the whole window; only a
    // new size is worth it.
    const QSize before = cachedSize_;
    cachedSize_ = QSize();
    if (naturalSize() == before) return;
    updateGeometry();
    followOverflow();
}

void WholeTextEdit::followOverflow() {
    const QSize natural = naturalSize();
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    bool across = natural.width() > width();
    bool down = natural.height() > height();
    // A bar on one axis takes room from the other.
    down = down || (across && natural.height() > height() - bar);
    across = across || (down && natural.width() > width() - bar);
    // Lines below the screen's height are not measured: should one of them
    // be wider than the field, the view itself shows the bar once it has
    // laid that line out.
    const bool unmeasured = natural.height() > measureLimit().height();
    const Qt::ScrollBarPolicy horizontal = across       ? Qt::ScrollBarAlwaysOn
                                           : unmeasured ? Qt::ScrollBarAsNeeded
                                                        : Qt::ScrollBarAlwaysOff;
    const Qt::ScrollBarPolicy vertical = down ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
    if (horizontalScrollBarPolicy() != horizontal) setHorizontalScrollBarPolicy(horizontal);
    if (verticalScrollBarPolicy() != vertical) setVerticalScrollBarPolicy(vertical);
}

QSize WholeTextEdit::sizeHint() const { return naturalSize(); }

// Room below the hint is what scroll bars are for; a text smaller than a
// scroll area's own minimum needs no more than itself.
QSize WholeTextEdit::minimumSizeHint() const {
    return naturalSize().boundedTo(QPlainTextEdit::minimumSizeHint());
}

// No window on this screen can be larger than its available area; with no
// screen, none larger than the window system allows.
QSize WholeTextEdit::measureLimit() const {
    const QScreen *on = screen();
    const QSize room = on ? on->availableSize() : QSize();
    return room.isEmpty() ? QSize(largestWindowSide, largestWindowSide) : room;
}

QSize WholeTextEdit::naturalSize() const {
    const QSize limit = measureLimit();
    if (cachedSize_.isValid() && cachedLimit_ == limit) return cachedSize_;
    QTextDocument *doc = document();
    QAbstractTextDocumentLayout *layout = doc->documentLayout();
    const qreal margin = doc->documentMargin();
    const QFontMetricsF metrics(font());
    qreal widest = 0;
    qreal height = 0;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        // Laying out every block up to the screen's height, not only the
        // visible ones, is what makes the hint the whole text. The last
        // block's rect holds the bottom margin.
        height += layout->blockBoundingRect(block).height();
        widest = std::max(widest, blockWidth(block, metrics, limit.width()));
        if (height > limit.height()) break;
    }
    // The view keeps one margin above the text and a pixel below, and the
    // caret needs its width after the widest line.
    const int frame = 2 * frameWidth();
    const int width = static_cast<int>(std::ceil(widest + 2 * margin)) + cursorWidth() + frame;
    const int full = static_cast<int>(std::ceil(height + margin)) + 1 + frame;
    cachedSize_ = QSize(width, full);
    cachedLimit_ = limit;
    return cachedSize_;
}
