/*
 * Runs the words as a child process, gathers its standard output if the caller wants it, then
 * reaps it. The pipe is drained before the wait, because a child blocked on a full pipe would
 * never exit.
 */
#include "ScriptShell.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

bool runScriptShell(const std::vector<std::string>& words, std::string* output, std::string& error)
{
    std::vector<char*> argv;
    for (const std::string& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    // posix_spawnp finds the end of the arguments by this null; the other pointers lead into
    // words, which must stay unchanged until the spawn.
    argv.push_back(nullptr);
    int out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != nullptr) {
        // Close-on-exec keeps both pipe ends out of the new program, where only the copy made on
        // its standard output stays open.
        if (pipe2(out, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            error = words[0] + ": could not run shell command: " + std::strerror(errno);
            return false;
        }
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    }
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process holds the write end, the read below would never see end of file.
    if (output != nullptr)
        close(out[1]);
    // posix_spawnp returns its error number, so the message uses rc and not errno.
    if (rc != 0) {
        if (output != nullptr)
            close(out[0]);
        error = words[0] + ": could not launch shell command: " + std::strerror(rc);
        return false;
    }
    if (output != nullptr) {
        char buffer[4096];
        for (;;) {
            ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got > 0)
                output->append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                break;
        }
        close(out[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output == nullptr && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        error = words[0] + ": could not launch shell command";
        return false;
    }
    return true;
}
