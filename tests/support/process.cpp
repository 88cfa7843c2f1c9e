/*
 * Runs a command with posix_spawnp, which looks it up on PATH and uses no shell, and connects its
 * descriptors through files in scratch. Each given input is written to process.in<fd> and opened
 * read-only on that descriptor, and standard input is /dev/null when none is given. Output and
 * errors go to process.out and process.err, truncated first, and both are read back once the child
 * has been waited for. If the spawn fails, a gtest failure is recorded and exitCode stays -1.
 */
#include "support/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/test_home.h"

extern char** environ;

namespace testing_support {

ProcessRun runProcess(const std::vector<std::string>& arguments, const std::filesystem::path& scratch,
                      const ProcessOptions& options) {
    ProcessRun run;
    if (arguments.empty()) return run;
    std::filesystem::create_directories(scratch);
    const auto outFile = scratch / "process.out";
    const auto errFile = scratch / "process.err";
    // Copies are made because argv and envp need non-const char*, and these vectors must outlive
    // the posix_spawnp call that uses their pointers.
    std::vector<std::string> words = arguments;
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = options.environment;
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.inputs.contains(0)) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> inputFiles;
    // The reserve keeps the stored strings from moving while the file actions may still refer to
    // their c_str() pointers.
    inputFiles.reserve(options.inputs.size());
    for (const auto& [fd, contents] : options.inputs) {
        const auto file = scratch / ("process.in" + std::to_string(fd));
        writeFile(file, contents);
        inputFiles.push_back(file.string());
        posix_spawn_file_actions_addopen(&actions, fd, inputFiles.back().c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.newSession) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // With an empty environment list, the child gets this process's own environ.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(),
                                     environment.empty() ? environ : envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << arguments[0];
        return run;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gets 128 plus the signal number, for example 137 for signal 9, as
    // shells report it.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = readFile(outFile);
    run.err = readFile(errFile);
    return run;
}

}  // namespace testing_support
