#include "window/long_lines.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <algorithm>
#include <cmath>

namespace {

constexpr int tablePiece = longDrawnLine;
// Tables kept for lines no longer drawn, at most.
constexpr std::size_t keptTables = 256;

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
    if (layout.text().contains(u'\t')) {
        const qreal distance = option.tabStopDistance() > 0 ? option.tabStopDistance() : 80;
        const qreal reach = x + qreal(layout.text().size()) * QFontMetricsF(font_).maxWidth() + distance;
        QList<QTextOption::Tab> tabs;
        for (qreal stop = (std::floor(x / distance) + 1) * distance; stop <= reach; stop += distance)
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
                                                            const QTextOption &option, qreal x) {
    if (block.layout()->font() != font_) {
        font_ = block.layout()->font();
        tables_.clear();
    }
    const int key = block.fragmentIndex();
    if (tables_.size() >= keptTables && !tables_.count(key)) tables_.clear();
    Table &table = tables_[key];
    if (table.revision != block.revision() || table.length != block.length()) {
        table = Table();
        table.revision = block.revision();
        table.length = block.length();
    }
    const QString text = block.text();
    while (table.xs.back() <= x && table.starts.back() < text.size()) {
        const int from = table.starts.back();
        int to = std::min<int>(from + tablePiece, static_cast<int>(text.size()));
        // A surrogate pair stays whole.
        if (to < text.size() && text.at(to - 1).isHighSurrogate()) ++to;
        QTextLayout piece(text.mid(from, to - from), font_);
        const QTextLine line = layOut(piece, option, table.xs.back());
        table.xs.push_back(table.xs.back() + line.cursorToX(to - from));
        table.starts.push_back(to);
    }
    return table;
}

void LongLinePainter::draw(QPainter &painter, const QTextBlock &block, const QTextOption &option,
                           QPointF offset, const QList<QTextLayout::FormatRange> &selections,
                           const QRect &clip, int caret, int caretWidth) {
    const QTextLayout &whole = *block.layout();
    if (whole.lineCount() == 0) return;
    const QTextLine wholeLine = whole.lineAt(0);
    const qreal origin = offset.x() + whole.position().x() + wholeLine.x();
    const qreal left = clip.left() - origin;
    const qreal right = clip.right() + 1 - origin;
    const Table &table = tableAsFarAs(block, option, left);
    const auto after = std::upper_bound(table.xs.begin(), table.xs.end(), std::max<qreal>(left, 0));
    const std::size_t index = static_cast<std::size_t>(std::max<std::ptrdiff_t>(
        std::distance(table.xs.begin(), after) - 1, 0));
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
        shown = std::min(shown, rest);
        QTextLayout part(text.mid(from, shown), font_);
        QTextLine line = layOut(part, option, x);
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
