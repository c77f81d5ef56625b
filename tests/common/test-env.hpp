#pragma once
// Test environment helpers shared by every test program.
//
//   temp_dir_t      a fresh directory under $TMPDIR, removed with its tree
//   unique_loopback an address in 127.0.0.0/8 of this test process alone, so
//                   that servers of tests running in parallel keep their
//                   default ports without clashing
//   run_command     runs a shell command line and returns its exit status
//                   and standard output
//   read_text_file / write_text_file   whole-file helpers for fixtures
//   pseudo_random   reproducible pseudo-random bytes of a seed
//   isolated        whether this process runs in the namespaces of its own
//                   that tests/common/isolation.cpp makes for every test
//                   program
//   fs_fault_env    the environment that loads the file-system fault
//                   injector (tests/common/fs-fault.c) into a program
//
// A program that links these helpers runs with HOME set to a fresh
// directory of its own, removed at exit (programs it starts inherit it).
#include <cstddef>
#include <cstdint>
#include <string>

namespace tvk_test {

class temp_dir_t {
public:
    explicit temp_dir_t(const std::string& tag = "tvk");
    ~temp_dir_t();
    temp_dir_t(const temp_dir_t&) = delete;
    temp_dir_t& operator=(const temp_dir_t&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string sub(const std::string& relative) const;

private:
    std::string path_;
};

// 127.A.B.C chosen from the process id (never 127.0.0.1). Every test
// program has a network namespace of its own, so this only keeps apart the
// servers of processes that share one.
std::string unique_loopback();

struct command_result_t {
    int status = -1;     // exit code, or 128 + signal
    std::string output;  // standard output (standard error when merged)
};
// Runs `sh -c command`; standard error is merged into the output when
// merge_stderr is set.
command_result_t run_command(const std::string& command, bool merge_stderr = true);

std::string read_text_file(const std::string& path);
void write_text_file(const std::string& path, const std::string& text);
// Flips a bit of the middle byte of a file in place, as a disk fault
// would: same inode, same size. Throws when the file cannot be written.
void flip_middle_byte(const std::string& path);

// Quotes a text for the shell.
std::string shell_quote(const std::string& text);

// `size` bytes from a linear congruential generator started at `seed`:
// the same bytes for the same seed.
std::string pseudo_random(std::size_t size, std::uint32_t seed);

// Turns this process into the unprivileged user "nobody" (no
// supplementary groups); aborts when it cannot. For the checks of refused
// access, which root would pass: run it in a child process (a death test).
void become_unprivileged();

// True when this process runs in network and mount namespaces other than
// the machine's ones, as recorded by the isolated start of the program.
bool isolated();

// The source and build trees (from the environment that CTest sets).
std::string source_dir();
std::string binary_dir();

// "LD_PRELOAD=... TVK_FS_FAULT_...=..." for a command line: the programs it
// starts fail unlink, unlinkat and rmdir of paths matching `unlink_pattern`
// and renames from paths matching `rename_pattern`, and writes to files
// opened by a path matching `write_pattern` (fnmatch, "*" matching "/"
// too; an empty pattern fails nothing) with the errno `error`. In a
// sanitized build the sanitizer's runtime this process runs with is put
// first, as the sanitizer requires.
std::string fs_fault_env(const std::string& unlink_pattern, const std::string& rename_pattern, int error,
                         const std::string& write_pattern = std::string());

}  // namespace tvk_test
