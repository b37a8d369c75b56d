// Reports what a child sees of its own process, one fact a line, into the
// file named by its first argument.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

extern char **environ;

namespace {

std::string describeFd(int fd) {
    char target[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof target - 1) < 0) return "closed";
    const int flags = fcntl(fd, F_GETFL);
    const int mode = flags & O_ACCMODE;
    return std::string(target) + (mode == O_RDONLY ? " r" : mode == O_WRONLY ? " w" : " rw");
}

std::string statusLine(const char *key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0)
            return line.substr(line.find_first_not_of(" \t", std::strlen(key)));
    return "?";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 99;
    std::string report;
    report += "argv0 " + std::string(argv[0]) + "\n";
    for (int fd = 0; fd <= 2; ++fd)
        report += "fd" + std::to_string(fd) + " " + describeFd(fd) + "\n";

    // Status flags live in the open file description: if 1 and 2 were one
    // description, O_APPEND set on 1 would show on 2.
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_APPEND);
    report += std::string("shared12 ") + ((fcntl(2, F_GETFL) & O_APPEND) ? "yes" : "no") + "\n";

    report += "fds";
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (const dirent *entry = readdir(dir)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir)) continue;
            report += std::string(" ") + entry->d_name;
        }
        closedir(dir);
    }
    report += "\n";
    report += "sigblk " + statusLine("SigBlk:") + "\n";
    report += "sigign " + statusLine("SigIgn:") + "\n";
    char cwd[PATH_MAX] = {};
    report += std::string("cwd ") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    for (char **entry = environ; *entry; ++entry) report += std::string("env ") + *entry + "\n";

    std::ofstream(argv[1]) << report;
    return 0;
}
