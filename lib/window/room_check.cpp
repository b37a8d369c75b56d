#include "window/room_check.h"

#include <sys/mman.h>

#include <QTextDocument>
#include <algorithm>

namespace {

constexpr std::size_t layoutBytesPerChar = 64;
constexpr std::size_t documentBytesPerChar = 2 * sizeof(QChar);
constexpr std::size_t documentBytesPerLine = 2 * 64;

std::size_t count(qsizetype n) { return static_cast<std::size_t>(std::max<qsizetype>(n, 0)); }

}  // namespace

// Asked of the system, not of the C library: a large block glibc hands out
// and takes back raises its threshold for blocks mapped on their own, and
// from then on the document's growing arrays would sit in the heap, copied
// at every doubling (the old copy staying resident) instead of remapped.
bool systemHasRoomFor(std::size_t bytes) {
    if (bytes == 0) return true;
    void *probe = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) return false;
    munmap(probe, bytes);
    return true;
}

bool RoomCheck::toGrow(const QTextDocument &document, qsizetype chars, qsizetype longest) const {
    const std::size_t growth =
        (count(document.characterCount()) + count(chars)) * documentBytesPerChar +
        count(document.blockCount()) * documentBytesPerLine;
    return probe_(growth) && (longest <= longLine || probe_(count(longest) * layoutBytesPerChar));
}
