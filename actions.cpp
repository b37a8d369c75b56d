#include "actions.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "input/action_queue.h"
#include "output/line_writer.h"
#include "process/process.h"
#include "thread/gui_thread.h"
#include "window.h"
#include "window/whole_text_edit.h"

namespace {

const char *const startText = "server is running\ncommand executed:\nsystemctl start nginx";
const char *const stopText =
    "stopping server plese whait this take 2 seconds or more.\n"
    "check in your browser if server has stopped,\n"
    "if this server cant stop you may kill the nginx service\n"
    "command executed:\n"
    "systemctl stop nginx";
const char *const quitText =
    "Quitting server plese whait this take 2 seconds or more.\n"
    "check in your browser if server has stopped,\n"
    "  if this server cant stop you allways can kill the nginx service"
    "\n"
    "command executed:\n"
    "systemctl quit nginx";
const char *const reopenText = "server reopened \ncommand executed:\nsystemctl restart nginx";
const char *const reloadText = "server reloaded \ncommand executed:\nsystemctl reload nginx";
const char *const killText = " All nginx tasks Killed";

// Widgets belong to the GUI thread: every write is handed to it, and so
// lands in the order it was made.
void showLastAction(const char *text) {
    gui_thread::runOnGuiThread([text] { showLastActionText(text); });
}

// Bytes as the command or the facility gave them, decoded on the GUI thread.
void showOutput(std::string bytes) {
    gui_thread::runOnGuiThread(
        [bytes = std::move(bytes)]() mutable { showOutcome(std::move(bytes)); });
}

proc::Command systemctl(const char *verb) { return {"systemctl", {verb, "nginx"}}; }

// The failure text of a step that ran out of memory, as the process
// facility words ENOMEM; the action queue shows the same for an action.
const char *const outOfMemoryText = "cannot allocate memory";

// The waited-for family: run, then show the success text or the failure
// text. Memory that runs out on the way ends the action in the queue's
// catch, which shows it as this action's failure.
void runWaited(const PanelAction &row, const proc::Command &command, const char *successText) {
    showLastAction(row.lastAction);
    const proc::Outcome outcome = proc::run(command);
    if (outcome.succeeded)
        showOutput(successText);
    else
        showOutput(failureOutput(row, outcome.failure));
}

// Rung by Start's task where not even its failure text can be handed over;
// the GUI thread then shows that memory ran out, after every text handed
// over before (Start's success text among them). Made by prepareActions().
gui_thread::Bell *startOutOfMemory = nullptr;

void showStartOutOfMemory() noexcept {
    if (startOutOfMemory) startOutOfMemory->ring();
}

// An empty failure is one the facility had no memory to word.
void showStartFailure(const std::string &failure) noexcept {
    if (!failure.empty()) {
        try {
            showOutput(failure);
            return;
        } catch (const std::bad_alloc &) {
        }
    }
    showStartOutOfMemory();
}

// Start's task runs on a thread of its own, outside the queue, and catches
// for itself: a failed start never leaves the success text on show.
void startInTheBackground() noexcept {
    try {
        const proc::Outcome outcome = proc::run(systemctl("start"));
        if (!outcome.succeeded) showStartFailure(outcome.failure);
    } catch (const std::bad_alloc &) {
        showStartOutOfMemory();
    }
}

// The two lines go to a writer of their own, so a standard output that does
// not drain holds up no later press. Standard error's bytes are copied once,
// for the window, and the writer takes them over: without memory for the
// copy they are still printed, and the window says why it shows none.
void reportReloadFailure(std::string failure, std::string captured) {
    std::string shown;
    try {
        shown = captured;
    } catch (const std::bad_alloc &) {
        shown = outOfMemoryText;
    }
    std::vector<std::string> lines;
    lines.reserve(2);
    lines.push_back(std::move(failure));
    lines.push_back(std::move(captured));
    standardOutput().print(std::move(lines));
    showOutput(std::move(shown));
}

}  // namespace

constexpr PanelAction panelActions[6] = {
    {{action_btnStart}, &btnstart, "Start", "Last Action: start Server", ""},
    {{action_btnStop}, &btnstop, "Stop", "Last Action: stop Server", ""},
    {{action_btnKill}, &btnkill, "KILL", "Last Action: kill nginx Services", "Error: "},
    {{action_btnQuit}, &btnquit, "Quit", "Last Action: quit Server", ""},
    {{action_btnReopen}, &btnreopen, "ReOpen", "Last Action: reopen Server", ""},
    {{action_btnReload}, &btnreload, "Reload", "Last Action: reload Server", ""},
};

namespace {

// Each action's own row, by its place in panelActions.
enum Row { startRow, stopRow, killRow, quitRow, reopenRow, reloadRow };
static_assert(panelActions[startRow].run == action_btnStart &&
              panelActions[stopRow].run == action_btnStop &&
              panelActions[killRow].run == action_btnKill &&
              panelActions[quitRow].run == action_btnQuit &&
              panelActions[reopenRow].run == action_btnReopen &&
              panelActions[reloadRow].run == action_btnReload);

}  // namespace

const PanelAction &panelActionOf(const QueuedAction &queued) {
    return static_cast<const PanelAction &>(queued);
}

std::string failureOutput(const PanelAction &row, const std::string &failure) {
    return row.failurePrefix + failure;
}

// Kept for the program's life, as the widgets are.
void prepareActions() {
    if (!startOutOfMemory)
        startOutOfMemory = new gui_thread::Bell([] {
            try {
                showOutcome(outOfMemoryText);
            } catch (const std::bad_alloc &) {
                // Not even the words could be had: the field frees its
                // text and says so by itself.
                txtoutput->showOutOfMemory();
            }
        });
}

void action_btnStart() {
    showLastAction(panelActions[startRow].lastAction);
    // Queued before the task exists, so a failure always lands after it.
    showOutput(startText);
    runInBackground(startInTheBackground, showOutput);
}

void action_btnStop() { runWaited(panelActions[stopRow], systemctl("stop"), stopText); }

void action_btnQuit() { runWaited(panelActions[quitRow], systemctl("quit"), quitText); }

void action_btnReopen() { runWaited(panelActions[reopenRow], systemctl("restart"), reopenText); }

void action_btnKill() {
    runWaited(panelActions[killRow], {"sudo", {"killall", "-KILL", "nginx"}}, killText);
}

void action_btnReload() {
    showLastAction(panelActions[reloadRow].lastAction);
    proc::Command command = systemctl("reload");
    command.standard_error = proc::StandardError::captured;
    proc::Outcome outcome;
    try {
        outcome = proc::run(command);
    } catch (const std::bad_alloc &) {
        // What standard error held is gone; the failure is printed as any
        // other, with an empty second line.
        standardOutput().print({outOfMemoryText, ""});
        showOutput(outOfMemoryText);
        return;
    }
    if (outcome.succeeded)
        showOutput(reloadText);
    else
        reportReloadFailure(std::move(outcome.failure), std::move(outcome.captured));
}
