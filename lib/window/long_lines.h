// Measures and draws unwrapped lines too long to be handled whole.
//
// Qt lays a line out and shapes it whole whenever it draws it or is asked
// where one of its characters lies, and draws each glyph of it wherever it
// falls. Here a long line is drawn only where it shows: a table of where
// every 1,024th character of it lies (built once for a line as it stands,
// by pieces, between events) gives the piece under the left edge, and only
// from there to the right edge is laid out and drawn. Where the table does
// not reach yet (a jump to the end right after the text came in), the
// line's own layout, which the view keeps shaped, tells where the
// character under the left edge lies: a sum over the line's glyphs, not a
// layout of it. So a paint costs what shows, wherever on the line the view
// or the caret stands. Tabs keep the line's own tab stops; the line is cut
// only where each side looks alone as it does in the line (not within a
// character and its marks, nor near text that reads right to left). A
// line that reads right to left as a whole is drawn whole.
#pragma once

#include <QDeadlineTimer>
#include <QFont>
#include <QList>
#include <QRect>
#include <QString>
#include <QTextLayout>
#include <QTextOption>
#include <chrono>
#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

class QPainter;
class QFontMetricsF;
class QTextBlock;
class QTextDocument;

// Lines longer than this are drawn by a LongLinePainter.
constexpr int longDrawnLine = 1024;

// The width of a laid-out block, as far as `limit`. QTextLayout's widths are
// fixed-point and overflow past some 33 million pixels, so a very long
// line is measured from its start in pieces instead, only as far as needed.
qreal blockWidth(const QTextBlock &block, const QFontMetricsF &metrics, int limit);

class LongLinePainter {
  public:
    // Draws of `block` what falls inside `clip`, its selections and its
    // caret (at `caret` within the block, none when negative), as
    // QTextLayout::draw() and drawCursor() would.
    void draw(QPainter &painter, const QTextBlock &block, const QTextOption &option, QPointF offset,
              const QList<QTextLayout::FormatRange> &selections, const QRect &clip, int caret,
              int caretWidth);

    // `added` characters went in at document position `at` of `block`,
    // after some were taken out there: what it measured before that stays.
    void lineChanged(const QTextBlock &block, int at, int added);

    // Goes on, for about `budget`, measuring the lines drawn in part; true
    // while some are left.
    bool prepareSlice(const QTextDocument &document, std::chrono::milliseconds budget);
    bool isPreparing() const { return !unfinished_.empty(); }

    // For tests and the benchmark: characters laid out by drawing so far
    // (the measuring between events aside).
    std::size_t laidOut() const { return laidOut_; }

  private:
    // Where the characters of one line lie: x of `starts[i]` is `xs[i]`.
    struct Table {
        int revision = -1;
        int length = -1;
        bool reordered = false;  // holds characters that reorder
        std::vector<int> starts{0};
        std::vector<qreal> xs{0};
        // The last place taken from the line's own layout, beyond the table.
        int markStart = -1;
        qreal markX = 0;
    };

    // The text of `block`; tables of another font or document are dropped.
    QString textOf(const QTextBlock &block);
    // The table of `block` (whose text is `text`) as it stands.
    Table &tableOf(const QTextBlock &block, const QString &text);
    // Measures `table` on as far as `x`, or until `until`; how many
    // characters that laid out.
    std::size_t measure(Table &table, const QString &text, const QTextOption &option, qreal x,
                        QDeadlineTimer until);
    // Where to start drawing for a left edge at `left`: a cut at or before
    // the character there, and its x.
    std::pair<int, qreal> placeOf(Table &table, const QTextLine &whole, const QString &text,
                                  const QTextOption &option, qreal left);
    static std::pair<int, qreal> placeInWhole(Table &table, const QTextLine &whole,
                                              const QString &text, qreal left, qreal reach);
    // One line of `text` laid out from `x` on, with the line's tab stops.
    QTextLine layOut(QTextLayout &layout, const QTextOption &option, qreal x);

    QFont font_;
    const QTextDocument *document_ = nullptr;  // whose lines the tables are of
    std::unordered_map<int, Table> tables_;    // by the block's fragment
    std::size_t laidOut_ = 0;
    std::vector<std::pair<int, int>> unfinished_;  // by number and fragment
    // The text of the line being measured between events.
    struct Measuring {
        int key = -1;
        int revision = -1;
        int length = -1;
        QString text;
    } measuring_;
};
