// The process facility: find a program on PATH, run it with chosen standard
// streams, wait for it and tell how it ended.
//
// It is a thin layer over posix_spawn, waitid and pipe2, made for one job:
// running the panel's commands exactly, with nothing of the panel leaking
// into them. Every call may be made from any thread. Failures are values:
// nothing here throws, and nothing prints.
//
// Failure texts are fixed English lines (see texts.h), never the locale's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace proc {

// Where the command's standard error goes.
enum class StandardError {
    null_device,  // /dev/null, opened for writing
    captured,     // a pipe drained into Outcome::captured until end-of-file
};

struct Command {
    std::string program;            // bare name, looked up on PATH at each run
    std::vector<std::string> args;  // arguments after argument 0
    StandardError standard_error = StandardError::null_device;
};

struct Outcome {
    bool succeeded = false;  // exited with status 0 (and, if captured, read whole)
    std::string failure;     // one line telling why, when !succeeded
    std::string captured;    // standard error's bytes, when captured
};

// Runs `command` and waits for it with no time limit.
//
// The child gets: argument 0 the bare program name; the file that look_up
// found; the environment of this moment with each name once (the last
// setting wins), names kept by keep_launcher_setting() as the launcher set
// them; the working directory; standard input and output on
// /dev/null, standard error as asked; no other descriptor; the caller's
// session and process group; an empty signal mask, and every signal back at
// its default except those the program inherited as ignored and still
// ignores (see prepare_signals; a signal the program has since given a
// handler comes out at its default, for exec resets handlers). A stopped
// child is waited for until it ends.
//
// Failure texts, by where it failed:
//   exec: "NAME": executable file not found in $PATH
//   exec: "NAME": cannot run executable found relative to current directory
//   open /dev/null: ERRNO-TEXT       (standard streams, in the order 0, 1, 2)
//   pipe2: ERRNO-TEXT                (captured standard error only)
//   exec: "NAME": cannot allocate memory   (memory ran out in the lookup)
//   fork/exec FULL-PATH: ERRNO-TEXT  (the spawn, or any step that prepares
//                                     it; the command is then not started)
//   waitid: ERRNO-TEXT               (also when memory ran out for the words
//                                     of how the command ended)
//   exit status N
//   signal: NAME  or  signal: NAME (core dumped)
//   read |0: ERRNO-TEXT              (exit status 0, but the pipe read failed)
Outcome run(const Command &command);

struct Lookup {
    std::string path;     // the file to execute, when failure is empty
    std::string failure;  // an exec: failure text, see run()
};

// Looks `program` (no slash) up in `path_variable`, a PATH value or nullptr
// for none. Entries are tried in order, an empty one meaning the current
// directory; the first that names an existing non-directory the effective
// user may execute (symbolic links followed) wins. Each candidate is tested
// as the kernel resolves it ("link/.." is the link target's parent, and
// "missing/.." does not exist); the path returned has only repeated slashes
// and "." components tidied away. If that first match came through a
// relative entry the lookup refuses it rather than searching on. A missing
// or empty PATH finds nothing: there is no built-in default.
Lookup look_up(std::string_view program, const char *path_variable);

// The start-up changes a few variables for the toolkit's sake (the bus
// address, the display's drawing path, accessibility); the commands must
// get them as the launcher set them. Call this before changing `name`:
// from then on every command gets `name` as it stands now (its last
// setting, or none), whatever the program later sets. A later call for the
// same name keeps the first. Call only at start-up, before any command
// runs and while no other thread reads the environment. Never throws; where
// memory runs out the name is not kept.
void keep_launcher_setting(const char *name) noexcept;

// Call first thing in main(), before any thread exists and before the
// program sets any disposition of its own. Remembers which signals were
// ignored when the program started, so that children inherit them ignored
// (as under nohup); every other signal is reset to its default in the child.
// SIGCHLD is the exception: it is put back to its default here and in every
// child, for while it is ignored the kernel reaps children by itself and no
// wait (ours, or a command's for its own children) can learn how one ended.
// Without this call, no signal counts as inherited and SIGCHLD is left as it is.
void prepare_signals();

}  // namespace proc
