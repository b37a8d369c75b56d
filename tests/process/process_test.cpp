// The process facility against small stub programs written per test.
#include "process/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QtTest>

#include "process/texts.h"

extern char **environ;

namespace {

void writeFile(const QString &path, const QByteArray &content, QFile::Permissions permissions) {
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(content);
    file.close();
    file.setPermissions(permissions);
}

const QFile::Permissions executable =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther;

void writeScript(const QString &path, const QByteArray &body) {
    writeFile(path, "#!/bin/sh\n" + body + "\n", executable);
}

// Facts the probe reported, keyed by their first word; env lines collected.
struct ProbeReport {
    QMap<QString, QString> facts;
    QStringList environment;
};

ProbeReport readReport(const QString &path) {
    ProbeReport report;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return report;
    for (const QByteArray &raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        const qsizetype space = line.indexOf(' ');
        const QString key = line.left(space < 0 ? line.size() : space);
        const QString value = space < 0 ? QString() : line.mid(space + 1);
        if (key == "env")
            report.environment << value;
        else if (!key.isEmpty())
            report.facts[key] = value;
    }
    return report;
}

// Runs `body` in a forked child and returns the failure text the child's
// run produced. The child has this thread alone (QtTest's watchdog thread
// stays behind in the parent), and the run needs nothing that thread could
// hold: system calls, and glibc's allocator, which fork leaves usable.
QString failureInChild(const std::function<proc::Outcome()> &body) {
    int ends[2];
    if (pipe(ends) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        // The writer on 3 and nothing above it, whatever the test runner left
        // open: limits then count from one place.
        dup2(ends[1], 3);
        close_range(4, ~0U, 0);
        const proc::Outcome outcome = body();
        const std::string text = outcome.succeeded ? "<succeeded>" : outcome.failure;
        [[maybe_unused]] ssize_t written = write(3, text.data(), text.size());
        _exit(0);
    }
    close(ends[1]);
    QByteArray text;
    char buffer[256];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    close(ends[0]);
    waitpid(pid, nullptr, 0);
    return QString::fromUtf8(text);
}

}  // namespace

class ProcessTest : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir dir_;
    QString bin_;  // holds the stubs; the only PATH entry unless a test says otherwise

    QString bin(const QString &name) const { return bin_ + "/" + name; }
    proc::Outcome run(const char *program, std::vector<std::string> args = {},
                      proc::StandardError error = proc::StandardError::null_device) {
        return proc::run({program, std::move(args), error});
    }

  private slots:
    void initTestCase() {
        // Ignored before the record: the children must keep SIGHUP ignored,
        // and SIGCHLD (which would leave nothing to wait for) comes back.
        signal(SIGHUP, SIG_IGN);
        signal(SIGCHLD, SIG_IGN);
        proc::prepare_signals();
        // Ignored and blocked afterwards, as the program's own: the children
        // must get them back at their defaults and unblocked.
        signal(SIGUSR2, SIG_IGN);
        signal(SIGPIPE, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);

        QVERIFY(dir_.isValid());
        bin_ = dir_.filePath("bin");
        QVERIFY(QDir().mkpath(bin_));
        QVERIFY(QFile::link(PROBE_PATH, bin("probe")));
    }

    void init() { setenv("PATH", qPrintable(bin_ + ":/usr/bin:/bin"), 1); }

    void endings_data() {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("failure");
        QTest::newRow("exit 0") << QByteArray("exit 0") << "";
        QTest::newRow("exit 3") << QByteArray("exit 3") << "exit status 3";
        QTest::newRow("exit 255") << QByteArray("exit 255") << "exit status 255";
        QTest::newRow("killed") << QByteArray("kill -9 $$") << "signal: killed";
        QTest::newRow("terminated") << QByteArray("kill -TERM $$") << "signal: terminated";
        QTest::newRow("beyond the table") << QByteArray("kill -34 $$") << "signal: signal 34";
        QTest::newRow("stopped, then continued, then exits")
            << QByteArray("(sleep 0.3; kill -CONT $$) & kill -STOP $$; exit 7") << "exit status 7";
    }
    void endings() {
        QFETCH(QByteArray, script);
        QFETCH(QString, failure);
        writeScript(bin("stub"), script);
        const proc::Outcome outcome = run("stub");
        QCOMPARE(QString::fromStdString(outcome.failure), failure);
        QCOMPARE(outcome.succeeded, failure.isEmpty());
    }

    // Whether a core is written is the system's affair; the text must say
    // what the kernel reported, as a plain waitpid sees it.
    void coreDump() {
        writeScript(bin("crash"), "ulimit -c unlimited 2>/dev/null; cd \"" + dir_.path().toUtf8() +
                                      "\"; kill -SEGV $$");
        const pid_t pid = fork();
        if (pid == 0) {
            execl(qPrintable(bin("crash")), "crash", nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        QVERIFY(WIFSIGNALED(status));
        const QString expected =
            QString("signal: segmentation fault") + (WCOREDUMP(status) ? " (core dumped)" : "");
        QCOMPARE(QString::fromStdString(run("crash").failure), expected);
    }

    void lookup_data() {
        QTest::addColumn<QString>("path");   // "BIN" stands for the stub folder
        QTest::addColumn<QString>("found");  // expected path, or the failure text
        const QString notFound = R"(exec: "tool": executable file not found in $PATH)";
        const QString relative =
            R"(exec: "tool": cannot run executable found relative to current directory)";
        QTest::newRow("absolute entry") << "BIN/good"
                                        << "BIN/good/tool";
        QTest::newRow("trailing slash and dot") << "BIN/good/./"
                                                << "BIN/good/tool";
        QTest::newRow("first match wins") << "BIN/good:BIN/other"
                                          << "BIN/good/tool";
        QTest::newRow("not executable, skipped") << "BIN/plain:BIN/other"
                                                 << "BIN/other/tool";
        QTest::newRow("directory, skipped") << "BIN/dir:BIN/other"
                                            << "BIN/other/tool";
        QTest::newRow("symlink followed") << "BIN/link"
                                          << "BIN/link/tool";
        QTest::newRow("dangling symlink, skipped") << "BIN/dangling:BIN/other"
                                                   << "BIN/other/tool";
        QTest::newRow("entry is a file") << "BIN/good/tool:BIN/other"
                                         << "BIN/other/tool";
        // ".." as the kernel takes it: after the link, and only through
        // folders that exist. Tidied as text, each would find BIN/tool.
        QTest::newRow("link then ..") << "BIN/hop/.."
                                      << "BIN/hop/../tool";
        QTest::newRow("missing folder then ..") << "BIN/missing/..:BIN/other"
                                                << "BIN/other/tool";
        QTest::newRow("file then ..") << "BIN/good/tool/..:BIN/other"
                                      << "BIN/other/tool";
        QTest::newRow("nowhere") << "BIN/plain:BIN/dir" << notFound;
        QTest::newRow("empty PATH") << "" << notFound;
        QTest::newRow("missing PATH") << "<unset>" << notFound;
        QTest::newRow("empty entry is the current directory") << ":BIN/other" << relative;
        QTest::newRow("relative entry refuses, search stops") << "good:BIN/other" << relative;
        QTest::newRow("relative entry without a match") << "nothing:BIN/other"
                                                        << "BIN/other/tool";
    }
    void lookup() {
        QFETCH(QString, path);
        QFETCH(QString, found);
        const QString root = dir_.filePath("lookup");
        for (const char *sub :
             {"good", "other", "plain", "dir/tool", "link", "dangling", "deep/inner"})
            QVERIFY(QDir().mkpath(root + "/" + sub));
        writeScript(root + "/good/tool", "exit 0");
        writeScript(root + "/deep/tool", "exit 0");
        QFile::link(root + "/deep/inner", root + "/hop");
        writeScript(root + "/other/tool", "exit 0");
        writeScript(root + "/tool", "exit 0");
        writeFile(root + "/plain/tool", "#!/bin/sh\n", QFile::ReadOwner | QFile::WriteOwner);
        QFile::link(root + "/good/tool", root + "/link/tool");
        QFile::link(root + "/missing", root + "/dangling/tool");

        const QString previous = QDir::currentPath();
        QDir::setCurrent(root);  // relative entries resolve here
        const QByteArray value = QString(path).replace("BIN", root).toUtf8();
        const proc::Lookup lookup =
            proc::look_up("tool", path == "<unset>" ? nullptr : value.data());
        QDir::setCurrent(previous);

        const QString expected = QString(found).replace("BIN", root);
        QCOMPARE(QString::fromStdString(lookup.failure.empty() ? lookup.path : lookup.failure),
                 expected);
    }

    // Execute permission as the kernel grants it to the effective user: for
    // the file's owner only the owner's bits count, even when others may run it.
    void lookupByEffectiveUser_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("found");
        QTest::newRow("owner lacks x, group and others have it") << 0455 << false;
        QTest::newRow("only the owner has x") << 0500 << true;
    }
    void lookupByEffectiveUser() {
        QFETCH(int, mode);
        QFETCH(bool, found);
        // Root may run anything with an x bit, so root looks up as nobody, in
        // a folder that nobody can enter whatever the runner's temp folder is.
        const bool asNobody = geteuid() == 0;
        constexpr uid_t nobody = 65534;
        char folder[] = "/tmp/tolmeran-lookup-XXXXXX";
        QVERIFY(mkdtemp(folder));
        QCOMPARE(chmod(folder, 0755), 0);
        const QString tool = QString::fromLatin1(folder) + "/tool";
        writeScript(tool, "exit 0");
        QCOMPARE(chmod(qPrintable(tool), static_cast<mode_t>(mode)), 0);
        if (asNobody) QCOMPARE(chown(qPrintable(tool), nobody, nobody), 0);

        const pid_t pid = fork();
        if (pid == 0) {
            if (asNobody &&
                (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
                _exit(2);
            _exit(proc::look_up("tool", folder).failure.empty() ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        QFile::remove(tool);
        rmdir(folder);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), found ? 0 : 1);
    }

    void runReportsLookupAndExecFailures() {
        QCOMPARE(QString::fromStdString(run("absent").failure),
                 R"(exec: "absent": executable file not found in $PATH)");
        writeFile(bin("garbage"),
                  "\x7f"
                  "ELF not really",
                  executable);
        QCOMPARE(QString::fromStdString(run("garbage").failure),
                 "fork/exec " + bin("garbage") + ": exec format error");
    }

    // What the child gets: argument 0, streams, descriptors, signals, place.
    void childSees() {
        // Left open without close-on-exec: the child must not get it.
        const int stray = open("/dev/null", O_RDONLY);
        QVERIFY(stray > 2);
        QDir::setCurrent(dir_.path());
        const QString report = dir_.filePath("report");
        const proc::Outcome outcome = run("probe", {report.toStdString()});
        close(stray);
        QVERIFY2(outcome.succeeded, outcome.failure.c_str());

        const ProbeReport seen = readReport(report);
        QCOMPARE(seen.facts["argv0"], "probe");
        QCOMPARE(seen.facts["fd0"], "/dev/null r");
        QCOMPARE(seen.facts["fd1"], "/dev/null w");
        QCOMPARE(seen.facts["fd2"], "/dev/null w");
        QCOMPARE(seen.facts["shared12"], "no");
        QCOMPARE(seen.facts["fds"], "0 1 2");
        QCOMPARE(seen.facts["sigblk"], "0000000000000000");
        const quint64 ignored = seen.facts["sigign"].toULongLong(nullptr, 16);
        const quint64 libcOwn = (1ULL << 31) | (1ULL << 32);  // signals 32 and 33
        QCOMPARE(ignored & ~libcOwn, 1ULL << (SIGHUP - 1));
        QCOMPARE(seen.facts["cwd"], QDir(dir_.path()).canonicalPath());
    }

    void capturedStandardError() {
        // More than a pipe holds, and a grandchild that keeps the pipe open
        // after its parent is gone: the run lasts until the last writer closes.
        writeScript(bin("noisy"),
                    "head -c 1500000 /dev/zero | tr '\\0' x >&2\n"
                    "(sleep 0.5; printf late >&2) &\n"
                    "exit 4");
        const proc::Outcome outcome = run("noisy", {}, proc::StandardError::captured);
        QCOMPARE(QString::fromStdString(outcome.failure), "exit status 4");
        QCOMPARE(outcome.captured.size(), std::size_t(1500000 + 4));
        QCOMPARE(outcome.captured.substr(outcome.captured.size() - 4), std::string("late"));
        QCOMPARE(outcome.captured.find_first_not_of('x'), std::size_t(1500000));

        const QString report = dir_.filePath("report-pipe");
        QVERIFY(run("probe", {report.toStdString()}, proc::StandardError::captured).succeeded);
        QVERIFY(readReport(report).facts["fd2"].startsWith("pipe:"));
    }

    void environment() {
        // Duplicates cannot be made with setenv; lay out environ by hand.
        const QString report = dir_.filePath("report-env");
        const QString otherBin = dir_.filePath("other-bin");
        QVERIFY(QDir().mkpath(otherBin));
        const QByteArray firstPath = "PATH=" + bin_.toUtf8();
        const QByteArray lastPath = "PATH=" + otherBin.toUtf8();
        char *entries[] = {
            const_cast<char *>(firstPath.data()), const_cast<char *>("TWICE=first"),
            const_cast<char *>("ONCE=1"),         const_cast<char *>(lastPath.data()),
            const_cast<char *>("TWICE=last"),     nullptr};
        char **saved = environ;
        environ = entries;
        const proc::Outcome outcome = run("probe", {report.toStdString()});
        environ = saved;
        // The lookup read the first PATH (only it holds the probe) ...
        QVERIFY2(outcome.succeeded, outcome.failure.c_str());
        // ... and the child got each name once, with its last setting.
        QCOMPARE(readReport(report).environment,
                 QStringList({"ONCE=1", QString::fromUtf8(lastPath), "TWICE=last"}));
    }

    // What the start-up changed for itself reaches no command: a kept name
    // goes as the launcher set it (its last setting), or not at all, and a
    // second keep of the same name changes nothing.
    // The record is the process's for good: made in a forked child.
    void keptSettingsAsTheLauncherSetThem() {
        const QString report = dir_.filePath("report-kept");
        const QByteArray path = "PATH=" + bin_.toUtf8() + ":/usr/bin:/bin";
        const pid_t pid = fork();
        if (pid == 0) {
            char *entries[] = {const_cast<char *>(path.data()),
                               const_cast<char *>("KEPT_CHANGED=first"),
                               const_cast<char *>("KEPT_CHANGED=launcher"),
                               const_cast<char *>("KEPT_UNSET=launcher"),
                               const_cast<char *>("NOT_KEPT=launcher"),
                               nullptr};
            environ = entries;
            for (const char *name : {"KEPT_CHANGED", "KEPT_UNSET", "KEPT_ADDED"})
                proc::keep_launcher_setting(name);
            setenv("KEPT_CHANGED", "program", 1);
            proc::keep_launcher_setting("KEPT_CHANGED");
            unsetenv("KEPT_UNSET");
            setenv("KEPT_ADDED", "program", 1);
            setenv("NOT_KEPT", "program", 1);
            _exit(run("probe", {report.toStdString()}).succeeded ? 0 : 1);
        }
        int status = -1;
        QCOMPARE(waitpid(pid, &status, 0), pid);
        QCOMPARE(status, 0);
        QStringList got = readReport(report).environment;
        got.sort();
        QCOMPARE(got, QStringList({"KEPT_CHANGED=launcher", "KEPT_UNSET=launcher",
                                   "NOT_KEPT=program", QString::fromUtf8(path)}));
    }

    // The descriptor limit lets through exactly `spare` more descriptors; the
    // first stream that cannot be had is the one reported.
    void openFailures_data() {
        QTest::addColumn<int>("spare");
        QTest::addColumn<bool>("captured");
        QTest::addColumn<QString>("failure");
        QTest::newRow("input") << 0 << false << "open /dev/null: too many open files";
        QTest::newRow("output") << 1 << false << "open /dev/null: too many open files";
        QTest::newRow("error") << 2 << false << "open /dev/null: too many open files";
        QTest::newRow("error pipe") << 2 << true << "pipe2: too many open files";
        QTest::newRow("enough") << 4 << true << "<succeeded>";
    }
    void openFailures() {
        QFETCH(int, spare);
        QFETCH(bool, captured);
        QFETCH(QString, failure);
        // A shell would need descriptors of its own under the limit.
        QFile::link("/bin/true", bin("quiet"));
        const QString got = failureInChild([&] {
            const int lowest = open("/dev/null", O_RDONLY);
            close(lowest);
            const rlimit limit{rlim_t(lowest + spare), rlim_t(lowest + spare)};
            setrlimit(RLIMIT_NOFILE, &limit);
            return proc::run(
                {"quiet",
                 {},
                 captured ? proc::StandardError::captured : proc::StandardError::null_device});
        });
        QCOMPARE(got, failure);
    }

    void texts_data() {
        QTest::addColumn<bool>("isSignal");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("text");
        const std::pair<int, const char *> errnoRows[] = {
            {1, "operation not permitted"},
            {2, "no such file or directory"},
            {7, "argument list too long"},
            {8, "exec format error"},
            {11, "resource temporarily unavailable"},
            {12, "cannot allocate memory"},
            {13, "permission denied"},
            {20, "not a directory"},
            {23, "too many open files in system"},
            {24, "too many open files"},
            {26, "text file busy"},
            {36, "file name too long"},
            {40, "too many levels of symbolic links"},
            {41, "errno 41"},
            {58, "errno 58"},
            {73, "RFS specific error"},
            {116, "stale NFS file handle"},
            {132, "operation not possible due to RF-kill"},
            {133, "errno 133"},
        };
        for (const auto &[number, text] : errnoRows)
            QTest::addRow("errno %d", number) << false << number << text;
        const std::pair<int, const char *> signalRows[] = {
            {1, "hangup"},           {6, "aborted"},       {9, "killed"},
            {16, "stack fault"},     {17, "child exited"}, {19, "stopped (signal)"},
            {31, "bad system call"}, {32, "signal 32"},    {64, "signal 64"},
        };
        for (const auto &[number, text] : signalRows)
            QTest::addRow("signal %d", number) << true << number << text;
    }
    void texts() {
        QFETCH(bool, isSignal);
        QFETCH(int, number);
        QFETCH(QString, text);
        QCOMPARE(
            QString::fromStdString(isSignal ? proc::signal_name(number) : proc::errno_text(number)),
            text);
    }
};

QTEST_APPLESS_MAIN(ProcessTest)
#include "process_test.moc"
