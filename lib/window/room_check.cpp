#include "window/room_check.h"

#include <QTextDocument>
#include <algorithm>
#include <cstdlib>

namespace {

constexpr std::size_t layoutBytesPerChar = 64;
constexpr std::size_t documentBytesPerChar = 2 * sizeof(QChar);
constexpr std::size_t documentBytesPerLine = 2 * 64;

std::size_t count(qsizetype n) { return static_cast<std::size_t>(std::max<qsizetype>(n, 0)); }

}  // namespace

bool systemHasRoomFor(std::size_t bytes) {
    // volatile keeps the compiler from leaving the question out.
    void *volatile probe = std::malloc(bytes);
    const bool there = probe != nullptr;
    std::free(probe);
    return there;
}

bool RoomCheck::toGrow(const QTextDocument &document, qsizetype chars, qsizetype longest) const {
    const std::size_t growth =
        (count(document.characterCount()) + count(chars)) * documentBytesPerChar +
        count(document.blockCount()) * documentBytesPerLine;
    return probe_(growth) && (longest <= longLine || probe_(count(longest) * layoutBytesPerChar));
}
