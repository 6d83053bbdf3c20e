// Descriptors, pipes, pseudo-terminals and a child process wired to them,
// for tests that hold a program's input open and read its output as it
// comes: lock-step, without timing.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace plumbing {

[[noreturn]] inline void fail(const char* what) { throw std::system_error(errno, std::system_category(), what); }

// One descriptor, closed with it.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    void reset() noexcept {
        if (fd_ != -1) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

// Both ends close on exec: a child gets only what it is given.
inline Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// A pseudo-terminal in raw mode. A program that reads `master` gets what is
// written to `slave`; once `slave` is closed, its next read fails with EIO.
struct Terminal {
    Fd master, slave;
};

inline Terminal makeTerminal() {
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() == -1) fail("posix_openpt");
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) fail("grantpt");
    Fd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() == -1) fail("open the terminal's slave");
    termios raw{};
    if (::tcgetattr(slave.get(), &raw) != 0) fail("tcgetattr");
    ::cfmakeraw(&raw);
    if (::tcsetattr(slave.get(), TCSANOW, &raw) != 0) fail("tcsetattr");
    return Terminal{std::move(master), std::move(slave)};
}

// Writes everything; false once the reader has gone (with SIGPIPE ignored).
inline bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// What has come out of a descriptor so far.
class Reader {
public:
    explicit Reader(int fd) noexcept : fd_(fd) {}

    // Reads until the text holds at least `lines` newlines, or to the end;
    // returns whether it has them.
    bool awaitLines(std::size_t lines) {
        while (newlines() < lines)
            if (!readSome()) return false;
        return true;
    }
    void readToEnd() {
        while (readSome()) {
        }
    }
    const std::string& text() const noexcept { return text_; }

private:
    std::size_t newlines() const {
        std::size_t n = 0;
        for (char c : text_) n += c == '\n';
        return n;
    }
    bool readSome() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            text_.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
    }

    int fd_;
    std::string text_;
};

struct Exit {
    int code = -1;   // -1: did not exit normally
    int signal = 0;  // the signal that ended it, when one did
};

// A program started with its standard input from a descriptor of the
// caller's, its standard output into a pipe that out() reads, and its
// standard error into a file that err() gives once it has ended. Destroyed
// before wait(), it kills the program.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& arguments, int stdinFd)
        : errFile_("async-pipeline-child-stderr-" + std::to_string(::getpid()) + "-" + std::to_string(++made()) +
                   ".txt") {
        Pipe out = makePipe();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const int error = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            errno = error;
            fail("posix_spawn");
        }
        out_ = std::move(out.read);
        reader_ = Reader(out_.get());
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        std::remove(errFile_.c_str());
    }

    Reader& out() noexcept { return reader_; }
    // Closes the read end of the program's output: its writes fail from now.
    void closeOutput() noexcept {
        out_.reset();
        reader_ = Reader(-1);
    }
    void signal(int number) const { ::kill(pid_, number); }

    // Reads the rest of the output, then waits for the program to end.
    Exit wait() {
        reader_.readToEnd();
        out_.reset();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0)
            if (errno != EINTR) fail("waitpid");
        pid_ = -1;
        Exit exit;
        if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
        return exit;
    }

    std::string err() const {
        std::ifstream file(errFile_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

private:
    static unsigned& made() {
        static unsigned n = 0;
        return n;
    }

    std::string errFile_;
    pid_t pid_ = -1;
    Fd out_;
    Reader reader_{-1};  // of out_, once the program has started
};

}  // namespace plumbing
