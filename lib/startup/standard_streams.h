// Standard streams that the launcher left closed.
//
// A program may be started with descriptor 0, 1 or 2 closed (`prog >&-`,
// some launchers). The next file opened would then take that number, and a
// later write to "standard output" would land in it: in the display
// connection, say. So the null device is put on each closed one first, as
// any program's output goes nowhere when its stream is closed.
#pragma once

// Opens /dev/null on each of descriptors 0 (for reading), 1 and 2 (for
// writing) that is closed. Call first thing in main(), before anything opens
// a file. If /dev/null cannot be opened the descriptor stays closed.
void fillClosedStandardStreams();
