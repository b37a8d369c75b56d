#include "window/long_lines.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr int tablePiece = longDrawnLine;
// Tables kept for lines no longer drawn, at most.
constexpr std::size_t keptTables = 256;

bool isLeftToRight(QChar c) { return c.direction() == QChar::DirL; }

// Right to left, or reordering what follows: around such characters a line
// is cut only between two that are left to right.
bool reorders(QChar c) {
    switch (c.direction()) {
        case QChar::DirL:
        case QChar::DirEN:
        case QChar::DirES:
        case QChar::DirET:
        case QChar::DirCS:
        case QChar::DirNSM:
        case QChar::DirBN:
        case QChar::DirB:
        case QChar::DirS:
        case QChar::DirWS:
        case QChar::DirON:
            return false;
        default:
            return true;
    }
}

// Part of the character before it: a low surrogate, a mark, a joiner, a
// variation selector.
bool clings(QChar c, QChar before) {
    switch (c.category()) {
        case QChar::Mark_NonSpacing:
        case QChar::Mark_SpacingCombining:
        case QChar::Mark_Enclosing:
            return true;
        default:
            break;
    }
    const char16_t u = c.unicode();
    return c.isLowSurrogate() || u == 0x200C || u == 0x200D || (u >= 0xFE00 && u <= 0xFE0F) ||
           before.unicode() == 0x200D;
}

// The first place at or after `at` where `text` may be cut and each side
// laid out alone, looking as it does in the whole line.
// Right after a tab, within a piece's length, a cut falls on the line's
// tab stops, so that the part after it needs no stops of its own.
int cutAt(const QString &text, int at, bool reordered) {
    const int end = static_cast<int>(text.size());
    const int tab = static_cast<int>(text.indexOf(u'\t', std::max(at - 1, 0)));
    if (tab >= 0 && tab < at + tablePiece &&
        (!reordered || (tab + 1 < end && isLeftToRight(text.at(tab + 1)))))
        return tab + 1;
    for (; at < end; ++at) {
        if (at <= 0 || clings(text.at(at), text.at(at - 1))) continue;
        if (!reordered || (isLeftToRight(text.at(at - 1)) && isLeftToRight(text.at(at)))) break;
    }
    return std::min(at, end);
}

}  // namespace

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

QTextLine LongLinePainter::layOut(QTextLayout &layout, const QTextOption &option, qreal x) {
    QTextOption shifted = option;
    // A piece starting at `x` has the line's tab stops: explicit ones, as
    // far as the piece can reach, at the line's multiples of the distance.
    const qreal distance = option.tabStopDistance() > 0 ? option.tabStopDistance() : 80;
    const qreal offGrid = std::fmod(x, distance);
    if (offGrid > 1e-3 && distance - offGrid > 1e-3 && layout.text().contains(u'\t')) {
        // Tabs move by less than a distance each way: the piece laid out
        // with its own stops tells how far the line's reach.
        QTextLayout own(layout.text(), font_);
        own.setTextOption(option);
        own.beginLayout();
        const QTextLine ownLine = own.createLine();
        own.endLayout();
        const qreal reach =
            x + ownLine.cursorToX(static_cast<int>(layout.text().size())) + 2 * distance;
        QList<QTextOption::Tab> tabs;
        for (qreal stop = (std::floor(x / distance) + 1) * distance; stop <= reach;
             stop += distance)
            tabs.append(QTextOption::Tab(stop - x, QTextOption::LeftTab));
        shifted.setTabs(tabs);
    }
    layout.setTextOption(shifted);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    laidOut_ += static_cast<std::size_t>(layout.text().size());
    return line;
}

const LongLinePainter::Table &LongLinePainter::tableAsFarAs(const QTextBlock &block,
                                                            const QTextOption &option, qreal x,
                                                            QDeadlineTimer until) {
    if (block.layout()->font() != font_ || block.document() != document_) {
        font_ = block.layout()->font();
        document_ = block.document();
        tables_.clear();
        unfinished_.clear();
    }
    const int key = block.fragmentIndex();
    if (tables_.size() >= keptTables && !tables_.count(key)) tables_.clear();
    Table &table = tables_[key];
    const QString text = block.text();
    if (table.revision != block.revision() || table.length != block.length()) {
        table = Table();
        table.revision = block.revision();
        table.length = block.length();
        table.reordered = std::any_of(text.begin(), text.end(), reorders);
    }
    while (table.xs.back() <= x && table.starts.back() < text.size() && !until.hasExpired()) {
        const int from = table.starts.back();
        const int to = cutAt(text, from + tablePiece, table.reordered);
        QTextLayout piece(text.mid(from, to - from), font_);
        const QTextLine line = layOut(piece, option, table.xs.back());
        table.xs.push_back(table.xs.back() + line.cursorToX(to - from));
        table.starts.push_back(to);
    }
    return table;
}

void LongLinePainter::lineChanged(const QTextBlock &block, int at, int added) {
    const auto found = tables_.find(block.fragmentIndex());
    if (found == tables_.end() || block.document() != document_) return;
    Table &table = found->second;
    // What lies before the change is where it was; a cut sees the
    // character on each side of it, and one more for its marks.
    const int kept = at - block.position() - 2;
    while (table.starts.size() > 1 && table.starts.back() > kept) {
        table.starts.pop_back();
        table.xs.pop_back();
    }
    const QString text = block.text();
    const int from = std::max(at - block.position(), 0);
    table.reordered =
        table.reordered ||
        std::any_of(text.begin() + std::min<qsizetype>(from, text.size()),
                    text.begin() + std::min<qsizetype>(from + added, text.size()), reorders);
    table.revision = block.revision();
    table.length = block.length();
}

bool LongLinePainter::prepareSlice(const QTextDocument &document,
                                   std::chrono::milliseconds budget) {
    // Lines of another document, or measured for another font, are gone.
    if (&document != document_) unfinished_.clear();
    const QDeadlineTimer until(budget);
    QTextOption option = document.defaultTextOption();
    option.setTextDirection(Qt::LeftToRight);
    while (!unfinished_.empty() && !until.hasExpired()) {
        const auto [number, key] = unfinished_.back();
        const QTextBlock block = document.findBlockByNumber(number);
        if (block.isValid() && block.fragmentIndex() == key && block.layout()->lineCount() > 0) {
            const Table &table =
                tableAsFarAs(block, option, std::numeric_limits<qreal>::infinity(), until);
            if (table.starts.back() < block.length() - 1 || unfinished_.empty()) continue;
        }
        unfinished_.pop_back();
    }
    return !unfinished_.empty();
}

void LongLinePainter::draw(QPainter &painter, const QTextBlock &block, const QTextOption &option,
                           QPointF offset, const QList<QTextLayout::FormatRange> &selections,
                           const QRect &clip, int caret, int caretWidth) {
    const QTextLayout &whole = *block.layout();
    if (whole.lineCount() == 0) return;
    if (block.textDirection() == Qt::RightToLeft) {
        whole.draw(&painter, offset, selections, clip);
        if (caret >= 0) whole.drawCursor(&painter, offset, caret, caretWidth);
        return;
    }
    QTextOption leftToRight = option;
    leftToRight.setTextDirection(Qt::LeftToRight);
    const QTextLine wholeLine = whole.lineAt(0);
    const qreal origin = offset.x() + whole.position().x() + wholeLine.x();
    const qreal left = clip.left() - origin;
    const qreal right = clip.right() + 1 - origin;
    const Table &table = tableAsFarAs(block, leftToRight, left, QDeadlineTimer::Forever);
    // The rest of it is measured between events, before the view gets there.
    if (table.starts.back() < block.length() - 1 &&
        std::find(unfinished_.begin(), unfinished_.end(),
                  std::pair(block.blockNumber(), block.fragmentIndex())) == unfinished_.end())
        unfinished_.emplace_back(block.blockNumber(), block.fragmentIndex());
    const auto after = std::upper_bound(table.xs.begin(), table.xs.end(), std::max<qreal>(left, 0));
    const std::size_t index = static_cast<std::size_t>(
        std::max<std::ptrdiff_t>(std::distance(table.xs.begin(), after) - 1, 0));
    const int from = table.starts[index];
    const qreal x = table.xs[index];
    const QString text = block.text();
    const qsizetype rest = text.size() - from;
    // A first guess from the average width, doubled until it reaches the
    // edge (or the line's end): work in proportion to what shows.
    qsizetype shown =
        qsizetype(std::max<qreal>(right - x, 0) / QFontMetricsF(font_).averageCharWidth() * 5 / 4) +
        64;
    for (;;) {
        shown = cutAt(text, static_cast<int>(std::min(shown, rest)) + from, table.reordered) - from;
        QTextLayout part(text.mid(from, shown), font_);
        QTextLine line = layOut(part, leftToRight, x);
        if (line.cursorToX(static_cast<int>(shown)) < right - x && shown < rest) {
            shown *= 2;
            continue;
        }
        part.setPosition(whole.position() + QPointF(x, 0));
        line.setPosition(wholeLine.position());
        QList<QTextLayout::FormatRange> inPart;
        for (const QTextLayout::FormatRange &range : selections) {
            const int start = std::max(range.start - from, 0);
            const int end = std::min<int>(range.start + range.length - from, int(shown));
            if (end > start) inPart.append({start, end - start, range.format});
        }
        part.draw(&painter, offset, inPart, clip);
        if (caret >= from && caret <= from + shown)
            part.drawCursor(&painter, offset, caret - from, caretWidth);
        return;
    }
}
