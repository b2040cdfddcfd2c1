#pragma once
// Starting, waiting for and stopping child programs. Programs are started from
// an argument vector, never through a shell; a child inherits only stdin,
// stdout and stderr (and the descriptors handed to it on purpose), the
// default signal dispositions and an empty signal mask.
// Every child started here is reaped: by process_spawn__wait once it has
// ended, or in the background after process_spawn__reap_later.
#include <cstdint>
#include <string>
#include <vector>

// Starts `path` (not searched for in PATH) with `argv` (argv[0] included) and
// the caller's environment. pass_fds[i] is handed to the child as descriptor
// 3 + i; env_add ("NAME=value") adds to the environment, in place of the
// caller's variables of those names. 0 and the child's pid, or the errno
// value of the failed start (ENOENT = 2 for a missing program); nothing is
// left running when the start fails.
int process_spawn__start(const std::string& path, const std::vector<std::string>& argv, int& pid,
                         const std::vector<int>& pass_fds = {}, const std::vector<std::string>& env_add = {});

// Waits up to `ms` milliseconds for the child to end. 0 when it ended (it is
// reaped then, and exit_code holds its exit status, or 128 + the signal that
// ended it), 258 when the time ran out, otherwise an errno value.
int process_spawn__wait(int pid, uint32_t ms, int& exit_code);

// Hands a child that is still running to a background reaper.
void process_spawn__reap_later(int pid);

// Sends SIGKILL; 0 or the errno value.
int process_spawn__kill(int pid);

// Starts `path` as another user: the child alone takes the user's groups,
// gid and uid (in that order, so it can never regain the caller's rights) and
// gets exactly `env` as its environment and the user's home (else "/") as its
// folder. A uid and gid equal to the caller's change nothing. 0 and the
// child's pid, or the errno value of the failed start, also when the child
// could not drop to the user or exec the program. The child runs in a
// session of its own (no controlling terminal), its standard input, output
// and error are /dev/null, and pass_fd, when not negative, is the one
// descriptor it gets beyond them: as descriptor 3 (process_spawn__passed_fd).
// None of the caller's descriptors reaches it otherwise.
inline constexpr int process_spawn__passed_fd = 3;
int process_spawn__start_as_user(const std::string& path, const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env, uint32_t uid, uint32_t gid,
                                 const std::string& user, const std::string& home, int& pid,
                                 int pass_fd = -1);
