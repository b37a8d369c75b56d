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
// The view's layout of the whole line keeps its glyphs shaped: where a
// character lies there is a sum over the glyphs before it, no layout. Its
// sums are fixed-point and wrap past this many pixels, but as far as the
// left edge (found first) they hold even on a line that runs further.
constexpr qreal fixedPointReach = (1 << 25) - (1 << 20);

bool isLeftToRight(QChar c) { return c.direction() == QChar::DirL; }

// Right to left, or reordering what follows: around such characters a line
// is cut only between two that are left to right. None lies before Hebrew,
// and asking the others alone keeps a look over a long line short.
bool reorders(QChar c) {
    if (c.unicode() < 0x0590) return false;
    constexpr auto bit = [](QChar::Direction d) { return 1u << d; };
    constexpr unsigned inPlace = bit(QChar::DirL) | bit(QChar::DirEN) | bit(QChar::DirES) |
                                 bit(QChar::DirET) | bit(QChar::DirCS) | bit(QChar::DirNSM) |
                                 bit(QChar::DirBN) | bit(QChar::DirB) | bit(QChar::DirS) |
                                 bit(QChar::DirWS) | bit(QChar::DirON);
    return !(bit(c.direction()) & inPlace);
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

// Whether `text` may be cut before `at`, each side laid out alone looking
// as it does in the whole line.
bool cutsCleanly(const QString &text, int at, bool reordered) {
    if (at <= 0 || clings(text.at(at), text.at(at - 1))) return false;
    return !reordered || (isLeftToRight(text.at(at - 1)) && isLeftToRight(text.at(at)));
}

// The first place at or after `at` where `text` may be cut.
// Right after a tab, within a piece's length, a cut falls on the line's
// tab stops, so that the part after it needs no stops of its own. Right
// after a space, no ligature or contextual form spans it.
int cutAt(const QString &text, int at, bool reordered) {
    const int end = static_cast<int>(text.size());
    const int from = std::max(at - 1, 0);
    const qsizetype tab = QStringView(text).mid(from, tablePiece + 1).indexOf(u'\t');
    if (tab >= 0 &&
        (!reordered || (from + tab + 1 < end && isLeftToRight(text.at(from + tab + 1)))))
        return static_cast<int>(from + tab + 1);
    for (int after = std::max(at, 1); after < std::min(at + 64, end); ++after)
        if (text.at(after - 1).isSpace() && cutsCleanly(text, after, reordered)) return after;
    while (at < end && !cutsCleanly(text, at, reordered)) ++at;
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
        const qreal reach = x + ownLine.horizontalAdvance() + 2 * distance;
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
    return line;
}

QString LongLinePainter::textOf(const QTextBlock &block) {
    if (block.layout()->font() != font_ || block.document() != document_) {
        font_ = block.layout()->font();
        document_ = block.document();
        tables_.clear();
        unfinished_.clear();
        measuring_ = Measuring();
    }
    // A copy of a long line costs a good part of a slice or a paint: the
    // one made for measuring is kept while the line is measured.
    const bool kept = measuring_.key == block.fragmentIndex() &&
                      measuring_.revision == block.revision() &&
                      measuring_.length == block.length();
    return kept ? measuring_.text : block.text();
}

LongLinePainter::Table &LongLinePainter::tableOf(const QTextBlock &block, const QString &text) {
    const int key = block.fragmentIndex();
    if (tables_.size() >= keptTables && !tables_.count(key)) tables_.clear();
    Table &table = tables_[key];
    if (table.revision != block.revision() || table.length != block.length()) {
        table = Table();
        table.revision = block.revision();
        table.length = block.length();
        table.reordered = std::any_of(text.begin(), text.end(), reorders);
    }
    return table;
}

std::size_t LongLinePainter::measure(Table &table, const QString &text, const QTextOption &option,
                                     qreal x, QDeadlineTimer until) {
    const int before = table.starts.back();
    while (table.xs.back() <= x && table.starts.back() < text.size() && !until.hasExpired()) {
        const int from = table.starts.back();
        const int to = cutAt(text, from + tablePiece, table.reordered);
        QTextLayout piece(text.mid(from, to - from), font_);
        const QTextLine line = layOut(piece, option, table.xs.back());
        table.xs.push_back(table.xs.back() + line.horizontalAdvance());
        table.starts.push_back(to);
    }
    return static_cast<std::size_t>(table.starts.back() - before);
}

std::pair<int, qreal> LongLinePainter::placeInWhole(Table &table, const QTextLine &whole,
                                                    const QString &text, qreal left, qreal reach) {
    // The last place taken serves a view that moved a little, and a caret
    // blinking there.
    if (table.markStart >= 0 && table.markX <= left && left - table.markX <= reach)
        return {table.markStart, table.markX};
    const qreal edge = std::clamp<qreal>(left, 0, whole.naturalTextWidth());
    const int under = whole.xToCursor(whole.x() + edge);
    int from = 0;
    qreal x = 0;
    // A few characters back, further where no cut is close.
    for (int back = 32; under - back > 0; back *= 2) {
        const int cut = cutAt(text, under - back, table.reordered);
        const qreal at = cut <= under ? whole.cursorToX(cut) - whole.x() : edge + 1;
        if (at <= edge) {
            from = cut;
            x = at;
            break;
        }
    }
    table.markStart = from;
    table.markX = x;
    return {from, x};
}

std::pair<int, qreal> LongLinePainter::placeOf(Table &table, const QTextLine &whole,
                                               const QString &text, const QTextOption &option,
                                               qreal left) {
    // About a piece's width: what the table measures in one step.
    const qreal reach = tablePiece * QFontMetricsF(font_).averageCharWidth();
    const bool near = table.starts.back() >= text.size() || left - table.xs.back() < reach;
    if (!near && whole.naturalTextWidth() > 0 && left < fixedPointReach)
        return placeInWhole(table, whole, text, left, reach);
    // Near what is measured, or on a line too wide for the layout's sums:
    // measured as far as the view.
    laidOut_ += measure(table, text, option, left, QDeadlineTimer::Forever);
    const auto after = std::upper_bound(table.xs.begin(), table.xs.end(), std::max<qreal>(left, 0));
    const std::size_t index = static_cast<std::size_t>(
        std::max<std::ptrdiff_t>(std::distance(table.xs.begin(), after) - 1, 0));
    return {table.starts[index], table.xs[index]};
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
    if (table.markStart > kept) table.markStart = -1;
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
    if (&document != document_) {
        unfinished_.clear();
        measuring_ = Measuring();
    }
    const QDeadlineTimer until(budget);
    QTextOption option = document.defaultTextOption();
    option.setTextDirection(Qt::LeftToRight);
    while (!unfinished_.empty() && !until.hasExpired()) {
        const auto [number, key] = unfinished_.back();
        const QTextBlock block = document.findBlockByNumber(number);
        if (block.isValid() && block.fragmentIndex() == key && block.layout()->lineCount() > 0) {
            const QString text = textOf(block);
            measuring_ = {key, block.revision(), block.length(), text};
            Table &table = tableOf(block, text);
            measure(table, text, option, std::numeric_limits<qreal>::infinity(), until);
            if (table.starts.back() < block.length() - 1 || unfinished_.empty()) continue;
        }
        unfinished_.pop_back();
    }
    if (unfinished_.empty()) measuring_ = Measuring();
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
    const QString text = textOf(block);
    Table &table = tableOf(block, text);
    const auto [from, x] = placeOf(table, wholeLine, text, leftToRight, left);
    // The rest of it is measured between events, before the view gets there.
    if (table.starts.back() < block.length() - 1 &&
        std::find(unfinished_.begin(), unfinished_.end(),
                  std::pair(block.blockNumber(), block.fragmentIndex())) == unfinished_.end())
        unfinished_.emplace_back(block.blockNumber(), block.fragmentIndex());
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
        laidOut_ += static_cast<std::size_t>(shown);
        // The advance, not the caret's place at the end: the same width,
        // without a walk over the piece's glyphs.
        if (line.horizontalAdvance() < right - x && shown < rest) {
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
