#include "window/whole_text_edit.h"

#include <malloc.h>

#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMimeData>
#include <QPlainTextDocumentLayout>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextLayout>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <new>
#include <system_error>
#include <thread>

#include "process/texts.h"
#include "window/largest_side.h"

namespace {

// Source taken in per insertion, and insertions per slice: a slice stops
// once this much of the GUI thread is spent, leaving room for drawing and
// the window's own growth within what a user does not notice.
constexpr qsizetype pieceSize = 4 * 1024;
constexpr qint64 sliceBudgetMs = 8;

// A text this long is not cleared in place when replaced (that alone would
// hold the GUI thread for a tenth of a second per million lines): its
// document is emptied from the end in slices, then the C library's freed
// memory is given back to the system. Below it, clearing is quick and what
// glibc keeps is small and soon used again.
constexpr qsizetype longText = 1 << 20;
constexpr int retirePiece = 64 * 1024;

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

// Where `bytes` may be cut near `want` so that both sides decode as the
// whole does. Qt's decoder restarts at the next byte after an ill-formed
// one, so no sequence runs across a byte that is not a continuation byte;
// four continuation bytes in a row cannot all belong to one sequence.
std::size_t utf8Cut(std::string_view bytes, std::size_t want) {
    if (want >= bytes.size()) return bytes.size();
    for (std::size_t cut = want; cut > 0 && cut + 4 > want; --cut)
        if ((static_cast<unsigned char>(bytes[cut]) & 0xC0) != 0x80) return cut;
    return want;
}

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
    const bool wasModified = document()->isModified();
    // Lines below the largest side are never seen, and what is above it
    // went in with earlier slices: the view need not hear of these ones, so
    // it neither redraws nor walks back over the last lines to set its
    // scroll range.
    QAbstractTextDocumentLayout *layout = document()->documentLayout();
    const bool unseen = naturalSize().height() > largestWindowSide;
    {
        const QSignalBlocker quiet(unseen ? layout : nullptr);
        QTextCursor end(document());
        end.movePosition(QTextCursor::End);
        // One edit per slice: the layout and the size hint follow once.
        end.beginEditBlock();
        while (isTakingIn() && spent.elapsed() < sliceBudgetMs) end.insertText(nextPiece());
        end.endEditBlock();
    }
    document()->setModified(wasModified);
    if (isTakingIn()) {
        nextSlice_.start();
        return;
    }
    // The view learns the final size once.
    if (unseen) emit layout->documentSizeChanged(layout->documentSize());
    document()->setUndoRedoEnabled(true);
    emit takenIn();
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
        if (end == 0) {
            delete old;
            retiring_.pop_back();
            continue;
        }
        cut.setPosition(std::max(0, end - retirePiece), QTextCursor::KeepAnchor);
        cut.removeSelectedText();
    }
    if (!retiring_.empty()) {
        nextRetirement_.start();
        return;
    }
    // Trimming walks the whole heap; the GUI thread need not wait for it.
    try {
        std::thread([] { malloc_trim(0); }).detach();
    } catch (const std::system_error &) {
        malloc_trim(0);
    }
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
    sourceBytes_.reset();
    sourceText_ = QString();
    documentChars_ = 0;
    document()->setUndoRedoEnabled(true);
    setPlainText(QString());
    malloc_trim(0);
    // The words shown become the source, all of it in, as any text set.
    sourceText_ = QString::fromStdString(proc::errno_text(ENOMEM));
    at_ = sourceText_.size();
    setPlainText(sourceText_);
}

qsizetype WholeTextEdit::sourceSize() const {
    return sourceBytes_ ? static_cast<qsizetype>(sourceBytes_->size()) : sourceText_.size();
}

QString WholeTextEdit::nextPiece() {
    QString piece;
    if (sourceBytes_) {
        const std::string_view rest =
            std::string_view(*sourceBytes_).substr(static_cast<std::size_t>(at_));
        const std::size_t cut = utf8Cut(rest, pieceSize);
        piece = QString::fromUtf8(rest.data(), static_cast<qsizetype>(cut));
        at_ += static_cast<qsizetype>(cut);
    } else {
        qsizetype length = std::min(pieceSize, sourceText_.size() - at_);
        // A surrogate pair stays in one piece.
        if (at_ + length < sourceText_.size() && sourceText_.at(at_ + length - 1).isHighSurrogate())
            ++length;
        piece = sourceText_.mid(at_, length);
        at_ += length;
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
