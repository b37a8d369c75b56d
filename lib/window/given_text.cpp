/*
 * Cuts a text held as bytes or as a string into pieces and turns each into a string fit to show. A
 * reader starts at 0 and passes the same position back in until it reaches size(). The clipboard
 * copy holds the text as given and converts it whole on request.
 */
#include "window/given_text.h"

#include <QStringList>
#include <QVariant>
#include <new>

namespace {

// `want` must be at least 1, as the backward search starts at want - 1. In "ab\ncd\nef" a want of
// 5 finds the feed at 2 and cuts at 3; a want of 2 finds none, searches forward and also cuts at
// 3.
std::size_t lineCut(std::string_view text, std::size_t want) {
    if (want >= text.size()) return text.size();
    const std::size_t last = text.rfind('\n', want - 1);
    if (last != std::string_view::npos) return last + 1;
    const std::size_t next = text.find('\n', want);
    return next == std::string_view::npos ? text.size() : next + 1;
}

class CopiedText : public QMimeData {
  public:
    explicit CopiedText(GivenText text) : text_(std::move(text)) {}

    QStringList formats() const override { return {plainText()}; }
    bool hasFormat(const QString &type) const override { return type == plainText(); }

  protected:
    QVariant retrieveData(const QString &type, QMetaType) const override {
        if (type != plainText()) return {};
        try {
            return text_.shownFrom(0);
        } catch (const std::bad_alloc &) {
            // Nothing to give: the paste gets no text.
            return {};
        }
    }

  private:
    static QString plainText() { return QStringLiteral("text/plain"); }

    // Shares the bytes, so they stay alive for a paste after the source is gone.
    const GivenText text_;
};

}  // namespace

// Each swap is one code unit for one, so the text keeps its length and positions.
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

qsizetype lineCut(QStringView text, qsizetype want) {
    if (want >= text.size()) return text.size();
    const qsizetype last = text.left(want).lastIndexOf(u'\n');
    if (last >= 0) return last + 1;
    const qsizetype next = text.indexOf(u'\n', want);
    return next < 0 ? text.size() : next + 1;
}

qsizetype GivenText::size() const {
    return bytes_ ? static_cast<qsizetype>(bytes_->size()) : text_.size();
}

QString GivenText::nextPiece(qsizetype &at, qsizetype want) const {
    QString piece;
    if (bytes_) {
        const std::string_view rest =
            std::string_view(*bytes_).substr(static_cast<std::size_t>(at));
        const std::size_t cut = lineCut(rest, static_cast<std::size_t>(want));
        piece = QString::fromUtf8(rest.data(), static_cast<qsizetype>(cut));
        // Counted in source bytes, not in the piece's length: a two-byte "é" moves it by two yet
        // shows as one unit.
        at += static_cast<qsizetype>(cut);
    } else {
        const qsizetype cut = lineCut(QStringView(text_).mid(at), want);
        piece = text_.mid(at, cut);
        at += cut;
    }
    showStandIns(piece);
    return piece;
}

QString GivenText::shownFrom(qsizetype at) const {
    QString shown =
        bytes_ ? QString::fromUtf8(bytes_->data() + at, static_cast<qsizetype>(bytes_->size()) - at)
               : text_.mid(at);
    showStandIns(shown);
    return shown;
}

QMimeData *GivenText::copy() const { return new CopiedText(*this); }
