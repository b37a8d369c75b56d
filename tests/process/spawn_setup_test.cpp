// The process facility when preparing a spawn fails, or memory runs out on
// the way: the command must not start, the failure must say so, and
// nothing the run made may outlive it. The C library's spawn calls are
// reached through the linker's --wrap seam; operator new is replaced here.
#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <set>
#include <string>

#include "process/process.h"

namespace {

// Which call fails, at which of its calls in a run (1 = the first).
const char *failingCall = nullptr;
int failingOccurrence = 0;
// Goes up only for calls whose name matches failingCall, so it numbers the calls of that one
// function within a run. Each run has to start it at 0.
int occurrences = 0;
// Made and destroyed spawn objects, and the spawns tried.
int objectsMade = 0;
int objectsDestroyed = 0;
int spawns = 0;

// The error `name` returns in place of the C library, or 0 to go on.
int injected(const char *name) {
    if (!failingCall || std::strcmp(name, failingCall) != 0) return 0;
    // Equality makes the failure a single one. With failingOccurrence 2 the first matching call
    // returns 0, the second ENOMEM and the third 0 again, while the count goes on rising.
    return ++occurrences == failingOccurrence ? ENOMEM : 0;
}

// Allocations on this thread left before one fails; negative: none fails.
thread_local long allocationsLeft = -1;
// Tells a run that met the injected failure from one that finished before reaching it. operator
// new only sets it, so the test clears it before each run.
thread_local bool allocationFailed = false;

}  // namespace

// The standard library's default array and nothrow forms end up here too, so they count as well.
// Memory taken straight from malloc does not.
void *operator new(std::size_t size) {
    if (allocationsLeft == 0) {
        // Disarmed before the throw, so one run meets one failure and the code handling it can
        // allocate again, for instance to build its message. Starting from 2, two allocations
        // succeed and the third throws.
        allocationsLeft = -1;
        allocationFailed = true;
        throw std::bad_alloc();
    }
    if (allocationsLeft > 0) --allocationsLeft;
    // malloc may return null for a size of 0, while operator new must return a usable pointer, so
    // at least one byte is requested.
    if (void *memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }

extern "C" {
// With --wrap, the linker binds the __real_ names to the C library's functions and sends calls of
// the plain names to the __wrap_ ones. C linkage keeps the names unmangled, as the linker has to
// match them exactly.
int __real_posix_spawn_file_actions_init(posix_spawn_file_actions_t *);
int __real_posix_spawn_file_actions_destroy(posix_spawn_file_actions_t *);
int __real_posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t *, int, int);
int __real_posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t *, int);
int __real_posix_spawnattr_init(posix_spawnattr_t *);
int __real_posix_spawnattr_destroy(posix_spawnattr_t *);
int __real_posix_spawnattr_setsigmask(posix_spawnattr_t *, const sigset_t *);
int __real_posix_spawnattr_setsigdefault(posix_spawnattr_t *, const sigset_t *);
int __real_posix_spawnattr_setflags(posix_spawnattr_t *, short);
int __real_posix_spawn(pid_t *, const char *, const posix_spawn_file_actions_t *,
                       const posix_spawnattr_t *, char *const[], char *const[]);

int __wrap_posix_spawn_file_actions_init(posix_spawn_file_actions_t *actions) {
    if (const int error = injected("posix_spawn_file_actions_init")) return error;
    // Counted only past the injected error: an init that fails this way leaves nothing to destroy,
    // and counting it would upset the balance with objectsDestroyed.
    ++objectsMade;
    return __real_posix_spawn_file_actions_init(actions);
}
int __wrap_posix_spawn_file_actions_destroy(posix_spawn_file_actions_t *actions) {
    ++objectsDestroyed;
    return __real_posix_spawn_file_actions_destroy(actions);
}
int __wrap_posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t *actions, int fd, int to) {
    if (const int error = injected("posix_spawn_file_actions_adddup2")) return error;
    return __real_posix_spawn_file_actions_adddup2(actions, fd, to);
}
int __wrap_posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t *actions, int from) {
    if (const int error = injected("posix_spawn_file_actions_addclosefrom_np")) return error;
    return __real_posix_spawn_file_actions_addclosefrom_np(actions, from);
}
int __wrap_posix_spawnattr_init(posix_spawnattr_t *attributes) {
    if (const int error = injected("posix_spawnattr_init")) return error;
    ++objectsMade;
    return __real_posix_spawnattr_init(attributes);
}
int __wrap_posix_spawnattr_destroy(posix_spawnattr_t *attributes) {
    ++objectsDestroyed;
    return __real_posix_spawnattr_destroy(attributes);
}
int __wrap_posix_spawnattr_setsigmask(posix_spawnattr_t *attributes, const sigset_t *mask) {
    if (const int error = injected("posix_spawnattr_setsigmask")) return error;
    return __real_posix_spawnattr_setsigmask(attributes, mask);
}
int __wrap_posix_spawnattr_setsigdefault(posix_spawnattr_t *attributes, const sigset_t *set) {
    if (const int error = injected("posix_spawnattr_setsigdefault")) return error;
    return __real_posix_spawnattr_setsigdefault(attributes, set);
}
int __wrap_posix_spawnattr_setflags(posix_spawnattr_t *attributes, short flags) {
    if (const int error = injected("posix_spawnattr_setflags")) return error;
    return __real_posix_spawnattr_setflags(attributes, flags);
}
int __wrap_posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                       const posix_spawnattr_t *attributes, char *const argv[],
                       char *const envp[]) {
    // Counted before the real call, so an attempt shows even when the spawn itself returns an
    // error.
    ++spawns;
    return __real_posix_spawn(pid, path, actions, attributes, argv, envp);
}
}

namespace {

std::set<std::string> openDescriptors() {
    std::set<std::string> names;
    if (DIR *folder = opendir("/proc/self/fd")) {
        // Listing the folder opens a descriptor of its own, which would appear in the listing. It
        // is left out so that two snapshots differ only by what happened between them.
        const int own = dirfd(folder);
        while (const dirent *entry = readdir(folder))
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own)
                names.insert(entry->d_name);
        closedir(folder);
    }
    return names;
}

// No child of this test left, running or ended.
bool noChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Runs parallel to streams below: one index, 0 or 1, picks both the label and the setting, and
// index 1 has to stay the captured case because noFailure() tests for it.
const char *const streamNames[] = {"standard error to the null device", "standard error captured"};
const proc::StandardError streams[] = {proc::StandardError::null_device,
                                       proc::StandardError::captured};

}  // namespace

class SpawnSetupTest : public QObject {
    Q_OBJECT

    QTemporaryDir folder_;
    QByteArray oldPath_;

    // The bare name has to be found through PATH, which initTestCase() points at the temporary
    // folder.
    proc::Command command(int stream) const {
        proc::Command command{"stub", {}};
        command.standard_error = streams[stream];
        return command;
    }
    std::string stubPath() const { return (folder_.path() + "/stub").toStdString(); }

  private slots:
    void initTestCase() {
        QVERIFY(folder_.isValid());
        QFile stub(folder_.path() + "/stub");
        QVERIFY(stub.open(QIODevice::WriteOnly));
        stub.write("#!/bin/sh\necho said >&2\n");
        // Closing writes out the buffered script and gives up the write handle. Linux refuses to
        // execute a file that is still open for writing.
        stub.close();
        // The shell has to open the script to read it, so execute permission alone would not be
        // enough.
        stub.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        oldPath_ = qgetenv("PATH");
        // PATH is replaced, not extended, so no other stub can be found. The script still works,
        // since it names /bin/sh in full and echo is built into the shell.
        qputenv("PATH", folder_.path().toLocal8Bit());
    }
    void cleanupTestCase() { qputenv("PATH", oldPath_); }

    void failedStep_data() {
        QTest::addColumn<QByteArray>("call");
        QTest::addColumn<int>("occurrence");
        QTest::addColumn<int>("stream");
        const std::pair<const char *, int> steps[] = {
            {"posix_spawn_file_actions_init", 1},
            {"posix_spawnattr_init", 1},
            {"posix_spawn_file_actions_adddup2", 1},  // standard input
            {"posix_spawn_file_actions_adddup2", 2},  // standard output
            {"posix_spawn_file_actions_adddup2", 3},  // standard error
            {"posix_spawn_file_actions_addclosefrom_np", 1},
            {"posix_spawnattr_setsigmask", 1},
            {"posix_spawnattr_setsigdefault", 1},
            {"posix_spawnattr_setflags", 1},
        };
        // Nine steps with two streams each give 18 rows.
        for (const auto &[call, occurrence] : steps)
            for (int stream = 0; stream < 2; ++stream)
                QTest::addRow("%s #%d, %s", call, occurrence, streamNames[stream])
                    << QByteArray(call) << occurrence << stream;
    }
    void failedStep() {
        QFETCH(QByteArray, call);
        QFETCH(int, occurrence);
        QFETCH(int, stream);
        const std::set<std::string> before = openDescriptors();
        failingCall = call.constData();
        failingOccurrence = occurrence;
        occurrences = objectsMade = objectsDestroyed = spawns = 0;
        const proc::Outcome outcome = proc::run(command(stream));
        // Cleared before the checks, because a failing check returns from the function at once and
        // would leave the pointer aimed at the destroyed call array.
        failingCall = nullptr;

        // Guards against a row that passes without injecting anything. More calls than the chosen
        // one are fine, as counting goes on after the failure.
        QVERIFY2(occurrences >= occurrence, "the failing call was never made");
        QVERIFY(!outcome.succeeded);
        QCOMPARE(outcome.failure, "fork/exec " + stubPath() + ": cannot allocate memory");
        QCOMPARE(spawns, 0);
        QVERIFY(noChildLeft());
        // Compared with each other and not with a fixed number, since how many objects exist
        // depends on the step that failed.
        QCOMPARE(objectsDestroyed, objectsMade);
        QCOMPARE(openDescriptors(), before);
    }

    // The same run with every step working: the seam itself is sound.
    void noFailure() {
        for (int stream = 0; stream < 2; ++stream) {
            objectsMade = objectsDestroyed = spawns = 0;
            const proc::Outcome outcome = proc::run(command(stream));
            QVERIFY2(outcome.succeeded, outcome.failure.c_str());
            QCOMPARE(spawns, 1);
            // One file actions object and one attributes object.
            QCOMPARE(objectsMade, 2);
            QCOMPARE(objectsDestroyed, 2);
            QCOMPARE(outcome.captured, stream == 1 ? "said\n" : "");
        }
    }

    // Each allocation of a run in turn fails: the run reports it as a
    // failure value, never a throw, and leaves nothing behind.
    void memoryRunsOut_data() {
        QTest::addColumn<int>("stream");
        for (int stream = 0; stream < 2; ++stream)
            QTest::addRow("%s", streamNames[stream]) << stream;
    }
    void memoryRunsOut() {
        QFETCH(int, stream);
        const proc::Command each = command(stream);
        const std::set<std::string> before = openDescriptors();
        // The failure moves one allocation later each round, until a run ends without meeting it.
        // If a run makes five allocations, rounds 0 to 4 fail and round 5 succeeds and leaves the
        // loop.
        for (long nth = 0;; ++nth) {
            spawns = 0;
            allocationFailed = false;
            // Armed last, after the command and the descriptor snapshot are built, so their
            // allocations are not counted.
            allocationsLeft = nth;
            proc::Outcome outcome;
            try {
                outcome = proc::run(each);
            } catch (const std::bad_alloc &) {
                allocationsLeft = -1;
                QFAIL(qPrintable(QStringLiteral("allocation %1 escaped as a throw").arg(nth)));
            }
            // Disarmed before the checks, whose strings and sets allocate too.
            allocationsLeft = -1;
            const std::string where = "allocation " + std::to_string(nth) + ": " + outcome.failure;
            QVERIFY2(noChildLeft(), where.c_str());
            QVERIFY2(openDescriptors() == before, where.c_str());
            if (!allocationFailed) {
                QVERIFY2(outcome.succeeded, where.c_str());
                QVERIFY2(nth > 0, "a run that allocates nothing cannot be checked here");
                break;
            }
            QVERIFY2(!outcome.succeeded, where.c_str());
            const std::string tail = ": cannot allocate memory";
            // Only the ending is fixed, as the text before it varies with the step that ran out of
            // memory. The size test demands some text there and keeps the subtraction from
            // wrapping around.
            QVERIFY2(outcome.failure.size() > tail.size() &&
                         outcome.failure.compare(outcome.failure.size() - tail.size(), tail.size(),
                                                 tail) == 0,
                     where.c_str());
            // A command told as not started was not started.
            if (outcome.failure.rfind("fork/exec ", 0) == 0 ||
                outcome.failure.rfind("exec: ", 0) == 0)
                QVERIFY2(spawns == 0, where.c_str());
        }
    }
};

QTEST_APPLESS_MAIN(SpawnSetupTest)
#include "spawn_setup_test.moc"
