// A text the output area was given, as given: bytes read as UTF-8 (shared
// with copies of them) or a string, and how it is cut into pieces that
// end at line feeds.
//
// Qt's text fields also start a line at a carriage return, U+2028 and
// U+2029, and treat U+FDD0/U+FDD1 as frame marks; what is shown of a given
// text has visible stand-ins for those (U+240D, U+2424, U+00B6, U+FFFD),
// so that only line feeds break lines. Bytes that are not part of a
// well-formed UTF-8 sequence show as one U+FFFD each, as Qt decodes them.
#pragma once

#include <QMimeData>
#include <QString>
#include <QStringView>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

// Puts the stand-ins in place in `text`.
void showStandIns(QString &text);

// Where a piece of `text` ends: after the last line feed within `want`, or,
// where a line is longer than that, after that line's own line feed. A cut
// after a line feed splits no UTF-8 sequence and no surrogate pair.
qsizetype lineCut(QStringView text, qsizetype want);

class GivenText {
  public:
    GivenText() = default;
    explicit GivenText(QString text) : text_(std::move(text)) {}
    // Takes the bytes over. Throws std::bad_alloc when their holder cannot
    // be had.
    explicit GivenText(std::string bytes)
        : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}

    bool isBytes() const { return bytes_ != nullptr; }
    bool equals(const QString &text) const { return !bytes_ && text == text_; }
    bool equals(std::string_view bytes) const { return bytes_ && bytes == *bytes_; }
    // In the unit it was given in: bytes or UTF-16 code units.
    qsizetype size() const;

    // The next piece from `at` on, of about `want` units, as shown; `at`
    // moves past it.
    QString nextPiece(qsizetype &at, qsizetype want) const;
    // All of it from `at` on, as shown.
    QString shownFrom(qsizetype at) const;

    // A copy of the whole text for the clipboard, read out only when a
    // program (this one included) asks for it: copying a long text costs
    // nothing until it is pasted, and the copy shares the source instead of
    // holding one of its own. Plain text only.
    QMimeData *copy() const;

  private:
    QString text_;
    std::shared_ptr<const std::string> bytes_;
};
