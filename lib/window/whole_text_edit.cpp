#include "window/whole_text_edit.h"

#include <malloc.h>

#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextDocumentLayout>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QTextBlock>
#include <QTextLayout>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <new>

#include "process/texts.h"
#include "thread/start_thread.h"
#include "window/largest_side.h"

namespace {

// Source taken in per insertion, and per slice: a slice stops once this
// much of the GUI thread is spent or this many characters are in, so that
// what the view then lays out of them stays within what a user does not
// notice. A line longer than a piece goes in whole.
constexpr qsizetype pieceSize = 4 * 1024;
constexpr qsizetype sliceChars = 8 * 1024;
constexpr qsizetype unseenSliceChars = 1024 * 1024;
constexpr qint64 sliceBudgetMs = 8;

// A text this long is not cleared in place when replaced (that alone would
// hold the GUI thread for a tenth of a second per million lines): its
// document is emptied from the end in slices, then the C library's freed
// memory is given back to the system. Below it, clearing is quick and what
// glibc keeps is small and soon used again.
constexpr qsizetype longText = 1 << 20;
constexpr int retirePiece = 64 * 1024;
constexpr int fewLines = 1024;

// Lines longer than this are drawn only as far as they show.
constexpr int longDrawnLine = 1024;

// Of a long unwrapped block, what shows up to the right edge of `clip`.
// Qt lays such a line out at every paint and draws every glyph of it
// wherever it falls, and a layout asked where its characters lie keeps
// its shaping of the whole line: here the part up to the edge is laid out
// afresh and dropped again, so a paint costs what shows, not the line.
void drawShownPart(QPainter &painter, const QTextBlock &block, const QTextOption &option,
                   QPointF offset, const QList<QTextLayout::FormatRange> &selections,
                   const QRect &clip, int caret, int caretWidth) {
    const QTextLayout &whole = *block.layout();
    if (whole.lineCount() == 0) return;
    const QString text = block.text();
    const QPointF at = offset + whole.position();
    const QFontMetricsF metrics(whole.font());
    const qreal needed = clip.right() + 1 - at.x() - whole.lineAt(0).x();
    // A first guess from the average width, doubled until it reaches the
    // edge (or the line's end): work in proportion to what shows.
    qsizetype shown = qsizetype(needed / metrics.averageCharWidth() * 5 / 4) + 64;
    for (;;) {
        shown = std::min(shown, text.size());
        QTextLayout part(text.left(shown), whole.font());
        part.setTextOption(option);
        part.setPosition(whole.position());
        part.beginLayout();
        QTextLine line = part.createLine();
        line.setPosition(whole.lineAt(0).position());
        part.endLayout();
        if (line.naturalTextWidth() < needed && shown < text.size()) {
            shown *= 2;
            continue;
        }
        part.draw(&painter, offset, selections, clip);
        if (caret >= 0 && caret <= shown) part.drawCursor(&painter, offset, caret, caretWidth);
        return;
    }
}

// Qt does not check every allocation of its text document and layout: a
// failing one is a crash, not an exception. So what they may need is asked
// of the system first, and text goes in only where it can be had.
//
// A line is laid out whole: some 43 bytes a character here (glyphs,
// advances, offsets, attributes). A line this long is let in only where
// that memory, with room to spare, can be had.
constexpr qsizetype longLine = 64 * 1024;
constexpr std::size_t layoutBytesPerChar = 64;
// The document keeps its text in one buffer and its lines and pieces in
// arrays that grow by doubling: room for one more doubling of each.
constexpr std::size_t documentBytesPerChar = 2 * sizeof(QChar);
constexpr std::size_t documentBytesPerLine = 2 * 64;

bool roomFor(std::size_t bytes) {
    // A block this large comes straight from the system and goes straight
    // back; volatile keeps the compiler from leaving the question out.
    void *volatile probe = std::malloc(bytes);
    const bool there = probe != nullptr;
    std::free(probe);
    return there;
}

// Room in `document` for `chars` more characters whose longest line has
// `longest` of them.
bool roomToGrow(const QTextDocument &document, qsizetype chars, qsizetype longest) {
    const auto count = [](qsizetype n) {
        return static_cast<std::size_t>(std::max<qsizetype>(n, 0));
    };
    const std::size_t growth =
        (count(document.characterCount()) + count(chars)) * documentBytesPerChar +
        count(document.blockCount()) * documentBytesPerLine;
    return roomFor(growth) && (longest <= longLine || roomFor(count(longest) * layoutBytesPerChar));
}

// Qt's text fields also start a line at a carriage return, U+2028 and
// U+2029, and treat U+FDD0/U+FDD1 as frame marks.
void showStandIns(QString &text) {
    for (QChar &c : text) {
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
}

// Where a piece of `text` ends: after the last line feed within `want`, or,
// where a line is longer than that, after that line's own line feed. A cut
// after a line feed splits no UTF-8 sequence and no surrogate pair.
std::size_t lineCut(std::string_view text, std::size_t want) {
    if (want >= text.size()) return text.size();
    const std::size_t last = text.rfind('\n', want - 1);
    if (last != std::string_view::npos) return last + 1;
    const std::size_t next = text.find('\n', want);
    return next == std::string_view::npos ? text.size() : next + 1;
}

qsizetype lineCut(QStringView text, qsizetype want) {
    if (want >= text.size()) return text.size();
    const qsizetype last = text.left(want).lastIndexOf(u'\n');
    if (last >= 0) return last + 1;
    const qsizetype next = text.indexOf(u'\n', want);
    return next < 0 ? text.size() : next + 1;
}

// The width of a laid-out block, as far as `limit`. QTextLayout's widths are
// fixed-point and overflow past some 33 million pixels, so a very long
// line is measured from its start in pieces instead, only as far as needed.
qreal blockWidth(const QTextBlock &block, const QFontMetricsF &metrics, int limit) {
    constexpr int overflowingLine = 256 * 1024;
    constexpr int piece = 256;
    if (block.length() <= overflowingLine) return block.layout()->maximumWidth();
    QTextCursor part(block);
    qreal width = 0;
    for (int at = 0; at < block.length() - 1 && width <= limit; at += piece) {
        part.setPosition(block.position() + at);
        part.setPosition(block.position() + std::min(at + piece, block.length() - 1),
                         QTextCursor::KeepAnchor);
        width += metrics.horizontalAdvance(part.selectedText());
    }
    return width;
}

// The source from `from` on, as the field shows it.
QString shownFrom(const QString &text, const std::shared_ptr<const std::string> &bytes,
                  qsizetype from) {
    QString shown = bytes ? QString::fromUtf8(bytes->data() + from,
                                              static_cast<qsizetype>(bytes->size()) - from)
                          : text.mid(from);
    showStandIns(shown);
    return shown;
}

// A copy of the whole text as it was given, read out only when a program
// (this one included) asks for it: copying a long text costs nothing until
// it is pasted, and the copy shares the field's source instead of holding
// one of its own.
class CopiedSource : public QMimeData {
  public:
    CopiedSource(QString text, std::shared_ptr<const std::string> bytes)
        : text_(std::move(text)), bytes_(std::move(bytes)) {}

    QStringList formats() const override { return {plainText()}; }
    bool hasFormat(const QString &type) const override { return type == plainText(); }

  protected:
    QVariant retrieveData(const QString &type, QMetaType) const override {
        if (type != plainText()) return {};
        try {
            return shownFrom(text_, bytes_, 0);
        } catch (const std::bad_alloc &) {
            // Nothing to give: the paste gets no text.
            return {};
        }
    }

  private:
    static QString plainText() { return QStringLiteral("text/plain"); }

    const QString text_;
    const std::shared_ptr<const std::string> bytes_;
};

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
    nextSlice_.setSingleShot(true);
    nextSlice_.setInterval(0);
    connect(&nextSlice_, &QTimer::timeout, this, &WholeTextEdit::takeInNextSlice);
    nextRetirement_.setSingleShot(true);
    nextRetirement_.setInterval(0);
    connect(&nextRetirement_, &QTimer::timeout, this, &WholeTextEdit::retireSlice);
}

void WholeTextEdit::setWholeText(const QString &text) {
    if (!sourceBytes_ && text == sourceText_ && !document()->isModified()) return showAgain();
    sourceBytes_.reset();
    sourceText_ = text;
    replaceWithSource();
}

void WholeTextEdit::setWholeUtf8(std::string_view bytes) {
    if (sourceBytes_ && bytes == *sourceBytes_ && !document()->isModified()) return showAgain();
    sourceText_ = QString();
    // The old bytes go first: there may be no room for both.
    sourceBytes_.reset();
    try {
        sourceBytes_ = std::make_shared<const std::string>(bytes);
    } catch (const std::bad_alloc &) {
        return showOutOfMemory();
    }
    replaceWithSource();
}

// The same text again, untouched since: leave the document (and whatever
// of it is still to come) and put the field in the state a replacement
// leaves: caret at the start, nothing selected, nothing to undo.
void WholeTextEdit::showAgain() {
    setTextCursor(QTextCursor(document()));
    document()->clearUndoRedoStacks();
}

void WholeTextEdit::replaceWithSource() {
    nextSlice_.stop();
    pastes_.clear();
    viewBehind_ = false;
    takingIn_ = true;
    try {
        if (documentChars_ > longText || document()->characterCount() > longText)
            startOnFreshDocument();
        else
            setPlainText(QString());
        at_ = 0;
        documentChars_ = sourceSize();
        // The text goes in without undo steps: the field keeps none for a
        // text it was given.
        document()->setUndoRedoEnabled(false);
        takeInSlice();
        // The caret sat where the text went in; a replacement leaves it at
        // the start.
        setTextCursor(QTextCursor(document()));
    } catch (const std::bad_alloc &) {
        showOutOfMemory();
    }
}

void WholeTextEdit::takeInSlice() {
    QElapsedTimer spent;
    spent.start();
    qsizetype budget = sliceChars;
    pasteSlice(budget, spent);
    if (!pastes_.empty()) return nextSlice_.start();
    if (!takingIn_) return;
    if (at_ < sourceSize() && !sourceSlice(budget, spent)) return showOutOfMemory();
    if (at_ < sourceSize() || (viewBehind_ && !layTailOut(spent))) return nextSlice_.start();
    takingIn_ = false;
    emit takenIn();
}

// Pastes go in first: the user made them where he is looking. Each is one
// step to undo, and the caret, where it was at the paste, moves along.
void WholeTextEdit::pasteSlice(qsizetype &budget, const QElapsedTimer &spent) {
    while (!pastes_.empty() && budget > 0 && spent.elapsed() < sliceBudgetMs) {
        Paste &paste = pastes_.front();
        const qsizetype cut =
            lineCut(QStringView(paste.text).mid(paste.at), std::min(pieceSize, budget));
        if (!roomToGrow(*document(), cut, cut)) {
            // No room for it: the rest of the paste is dropped.
            pastes_.pop_front();
            continue;
        }
        QTextCursor &cursor = paste.cursor;
        if (paste.begun) {
            cursor.joinPreviousEditBlock();
        } else {
            cursor.beginEditBlock();
            cursor.removeSelectedText();
        }
        cursor.insertText(QStringView(paste.text).mid(paste.at, cut).toString());
        cursor.endEditBlock();
        paste.begun = true;
        paste.at += cut;
        budget -= cut;
        if (paste.at < paste.text.size()) continue;
        if (textCursor().position() == cursor.position()) ensureCursorVisible();
        pastes_.pop_front();
    }
}

bool WholeTextEdit::sourceSlice(qsizetype &budget, const QElapsedTimer &spent) {
    const bool wasModified = document()->isModified();
    // Lines below the screen's height cannot be in view: the view hears of
    // them once, at the end, so it neither redraws for them nor walks back
    // over the last lines to set its scroll range at every slice.
    if (naturalSize().height() > measureLimit().height()) viewBehind_ = true;
    // Unseen lines cost their insertion alone: time bounds the slice.
    if (viewBehind_) budget = unseenSliceChars;
    bool noRoom = false;
    bool outOfMemory = false;
    {
        const QSignalBlocker quiet(viewBehind_ ? document()->documentLayout() : nullptr);
        QTextCursor end(document());
        // One edit per slice: the layout and the size hint follow once. Set
        // inside it, the cursor's place costs no layout of its line.
        end.beginEditBlock();
        end.setPosition(document()->characterCount() - 1);
        // Short lines are asked for once a slice, a long one on its own.
        noRoom = !roomToGrow(*document(), std::min(budget, sourceSize() - at_), 0);
        try {
            while (!noRoom && at_ < sourceSize() && budget > 0 && spent.elapsed() < sliceBudgetMs) {
                const qsizetype before = at_;
                const QString piece = nextPiece(std::min(pieceSize, budget));
                if (piece.size() > pieceSize &&
                    !roomToGrow(*document(), piece.size(), piece.size())) {
                    noRoom = true;
                    break;
                }
                end.insertText(piece);
                budget -= at_ - before;
            }
        } catch (const std::bad_alloc &) {
            outOfMemory = true;
        }
        end.endEditBlock();
    }
    document()->setModified(wasModified);
    if (noRoom || outOfMemory) return false;
    if (at_ < sourceSize()) return true;
    document()->setUndoRedoEnabled(true);
    tailBlock_ = document()->blockCount() - 1;
    tailHeight_ = 0;
    return true;
}

// The view walks back from the last line over a screenful to set its
// scroll range; those lines, laid out here by slices first, then cost it
// nothing. Then it learns the text's final size, once.
bool WholeTextEdit::layTailOut(const QElapsedTimer &spent) {
    QAbstractTextDocumentLayout *layout = document()->documentLayout();
    {
        const QSignalBlocker quiet(layout);
        const qreal screenful = viewport()->height();
        for (QTextBlock block = document()->findBlockByNumber(tailBlock_);
             block.isValid() && tailHeight_ <= screenful; block = block.previous()) {
            if (spent.elapsed() >= sliceBudgetMs) return false;
            tailHeight_ += layout->blockBoundingRect(block).height();
            tailBlock_ = block.blockNumber() - 1;
        }
    }
    viewBehind_ = false;
    emit layout->documentSizeChanged(layout->documentSize());
    emit layout->update();
    return true;
}

// The old document leaves the view at once and is emptied later; the new
// one starts as the field's first did.
void WholeTextEdit::startOnFreshDocument() {
    QTextDocument *old = document();
    auto *fresh = new QTextDocument(this);
    fresh->setDocumentLayout(new QPlainTextDocumentLayout(fresh));
    fresh->setDefaultFont(old->defaultFont());
    fresh->setDocumentMargin(old->documentMargin());
    // Owned here, so the view does not delete it on the spot.
    old->setParent(this);
    disconnect(old, nullptr, this, nullptr);
    setDocument(fresh);
    connect(fresh, &QTextDocument::contentsChanged, this, &WholeTextEdit::onContentsChanged);
    old->setUndoRedoEnabled(false);
    // Unseen, it needs no layout: with one, each cut from a long line would
    // lay out what is left of it.
    old->setDocumentLayout(nullptr);
    retiring_.push_back(old);
    nextRetirement_.start();
}

void WholeTextEdit::retireSlice() {
    QElapsedTimer spent;
    spent.start();
    while (!retiring_.empty() && spent.elapsed() < sliceBudgetMs) {
        QTextDocument *old = retiring_.back();
        QTextCursor cut(old);
        cut.movePosition(QTextCursor::End);
        const int end = cut.position();
        // What costs is the lines: a few long ones go at once.
        if (end == 0 || old->blockCount() <= fewLines) {
            delete old;
            retiring_.pop_back();
            continue;
        }
        // Whole lines at a time: cutting into a long line costs as much as
        // the line.
        const int from = old->findBlock(std::max(0, end - retirePiece)).position();
        cut.setPosition(from, QTextCursor::KeepAnchor);
        cut.removeSelectedText();
    }
    if (!retiring_.empty()) {
        nextRetirement_.start();
        return;
    }
    // Trimming walks the whole heap; the GUI thread need not wait for it,
    // unless no thread can be had.
    std::function<void()> trim = [] { malloc_trim(0); };
    if (startDetachedThread(trim)) trim();
}

void WholeTextEdit::takeInNextSlice() {
    try {
        takeInSlice();
    } catch (const std::bad_alloc &) {
        showOutOfMemory();
    }
}

// Whatever of the text made it in is dropped, and its memory with it: the
// field says why it shows nothing, as the process facility words ENOMEM.
void WholeTextEdit::showOutOfMemory() {
    nextSlice_.stop();
    pastes_.clear();
    viewBehind_ = false;
    takingIn_ = false;
    sourceBytes_.reset();
    sourceText_ = QString();
    documentChars_ = 0;
    document()->setUndoRedoEnabled(true);
    setPlainText(QString());
    // Here the memory is wanted at once, so the GUI thread trims it itself.
    malloc_trim(0);
    // The words shown become the source, all of it in, as any text set.
    sourceText_ = QString::fromStdString(proc::errno_text(ENOMEM));
    at_ = sourceText_.size();
    setPlainText(sourceText_);
}

qsizetype WholeTextEdit::sourceSize() const {
    return sourceBytes_ ? static_cast<qsizetype>(sourceBytes_->size()) : sourceText_.size();
}

QString WholeTextEdit::nextPiece(qsizetype want) {
    QString piece;
    if (sourceBytes_) {
        const std::string_view rest =
            std::string_view(*sourceBytes_).substr(static_cast<std::size_t>(at_));
        const std::size_t cut = lineCut(rest, static_cast<std::size_t>(want));
        piece = QString::fromUtf8(rest.data(), static_cast<qsizetype>(cut));
        at_ += static_cast<qsizetype>(cut);
    } else {
        const qsizetype cut = lineCut(QStringView(sourceText_).mid(at_), want);
        piece = sourceText_.mid(at_, cut);
        at_ += cut;
    }
    showStandIns(piece);
    return piece;
}

QMimeData *WholeTextEdit::createMimeDataFromSelection() const {
    const QTextCursor selection = textCursor();
    const bool reachesEnd = selection.selectionEnd() >= document()->characterCount() - 1;
    if (selection.selectionStart() == 0 && reachesEnd && !document()->isModified())
        return new CopiedSource(sourceText_, sourceBytes_);
    // Plain text, taken straight from the document: the toolkit's own copy
    // would also write the selection out as HTML and as an OpenDocument
    // file, which holds the GUI thread for seconds over a long text, and its
    // plain text would turn no-break spaces into spaces.
    QString text = selection.selectedText();
    text.replace(QChar::ParagraphSeparator, u'\n');
    if (isTakingIn() && reachesEnd) {
        try {
            text += shownFrom(sourceText_, sourceBytes_, at_);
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
    QString text;
    try {
        text = source->text();
        showStandIns(text);
    } catch (const std::bad_alloc &) {
        return;
    }
    if (text.isEmpty()) return;
    pastes_.push_back({std::move(text), 0, textCursor(), false});
    if (!nextSlice_.isActive()) takeInNextSlice();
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
                drawShownPart(painter, block, document()->defaultTextOption(), offset, selections,
                              clip, caret, cursorWidth());
            } else {
                layout->draw(&painter, offset, selections, clip);
                if (caret >= 0) layout->drawCursor(&painter, offset, caret, cursorWidth());
            }
        }
        offset.ry() += rect.height();
        if (offset.y() > viewport()->height()) break;
    }
}

void WholeTextEdit::onContentsChanged() {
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
