#include "actions.h"

#include <unistd.h>

#include <QLabel>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "input/action_queue.h"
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
    gui_thread::runOnGuiThread([text] { lbl_msg->setText(QString::fromLatin1(text)); });
}

// Bytes as the command or the facility gave them, decoded on the GUI thread.
void showOutput(std::string bytes) {
    gui_thread::runOnGuiThread([bytes = std::move(bytes)] { txtoutput->setWholeUtf8(bytes); });
}

proc::Command systemctl(const char *verb) { return {"systemctl", {verb, "nginx"}}; }

// One line on standard output, written whole by one call where the system
// allows; a failed write is ignored.
void printLine(const std::string &text) {
    const std::string line = text + '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        done += static_cast<std::size_t>(written);
    }
}

// How each action names itself, and what comes before its failure text.
struct Naming {
    void (*action)();
    const char *lastAction;
    const char *failurePrefix;
};

const Naming namings[] = {
    {action_btnStart, "Last Action: start Server", ""},
    {action_btnStop, "Last Action: stop Server", ""},
    {action_btnQuit, "Last Action: quit Server", ""},
    {action_btnReopen, "Last Action: reopen Server", ""},
    {action_btnReload, "Last Action: reload Server", ""},
    {action_btnKill, "Last Action: kill nginx Services", "Error: "},
};

const Naming &namingOf(void (*action)()) {
    for (const Naming &naming : namings)
        if (naming.action == action) return naming;
    std::abort();  // every action is in the table
}

// The waited-for family: run, then show the success text or the failure
// text.
void runWaited(void (*action)(), const proc::Command &command, const char *successText) {
    showLastAction(lastActionText(action));
    const proc::Outcome outcome = proc::run(command);
    if (outcome.succeeded)
        showOutput(successText);
    else
        showOutput(failureOutput(action, outcome.failure));
}

}  // namespace

const char *lastActionText(void (*action)()) { return namingOf(action).lastAction; }

std::string failureOutput(void (*action)(), const std::string &failure) {
    return namingOf(action).failurePrefix + failure;
}

void action_btnStart() {
    showLastAction(lastActionText(action_btnStart));
    // Queued before the task exists, so a failure always lands after it.
    showOutput(startText);
    runInBackground(
        [] {
            const proc::Outcome outcome = proc::run(systemctl("start"));
            if (!outcome.succeeded) showOutput(outcome.failure);
        },
        showOutput);
}

void action_btnStop() { runWaited(action_btnStop, systemctl("stop"), stopText); }

void action_btnQuit() { runWaited(action_btnQuit, systemctl("quit"), quitText); }

void action_btnReopen() { runWaited(action_btnReopen, systemctl("restart"), reopenText); }

void action_btnKill() {
    runWaited(action_btnKill, {"sudo", {"killall", "-KILL", "nginx"}}, killText);
}

void action_btnReload() {
    showLastAction(lastActionText(action_btnReload));
    proc::Command command = systemctl("reload");
    command.standard_error = proc::StandardError::captured;
    const proc::Outcome outcome = proc::run(command);
    if (outcome.succeeded) {
        showOutput(reloadText);
        return;
    }
    printLine(outcome.failure);
    printLine(outcome.captured);
    showOutput(outcome.captured);
}
