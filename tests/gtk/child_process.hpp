#pragma once
// Runs this test executable again as a child process in a named scenario (see gtk_main.cpp), with
// its standard output (or standard error) on a pipe, and reads its lines with deadlines.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/test_support.hpp"

namespace gtk_test {

inline constexpr const char* CHILD_SCENARIO_VARIABLE = "GTK_TEST_CHILD";

// Which of the child's streams the lines are read from; the other one is left as it is.
enum class Stream { Output, Error };

class ChildProcess {
public:
    // Starts the scenario with extra arguments in `cwd`; `environment` adds NAME=value entries.
    // With `pending_signal` the child starts with the termination signals blocked and that one
    // pending, as a program that a restart started while a quit arrived.
    static std::optional<ChildProcess> start(const std::string& scenario, const std::vector<std::string>& args,
                                             const std::filesystem::path& cwd, const std::vector<std::string>& environment,
                                             Stream stream = Stream::Output, int pending_signal = 0) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return std::nullopt;
        }
        const std::string executable = std::filesystem::read_symlink("/proc/self/exe").string();
        pid_t pid = ::fork();
        if (pid < 0) {
            ::close(out[0]);
            ::close(out[1]);
            return std::nullopt;
        }
        if (pid == 0) {
            ::dup2(out[1], stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO);
            if (::chdir(cwd.c_str()) != 0) {
                ::_exit(126);
            }
            ::setenv(CHILD_SCENARIO_VARIABLE, scenario.c_str(), 1);
            for (const auto& entry : environment) {
                const auto eq = entry.find('=');
                ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
            }
            std::vector<std::string> storage{executable};
            storage.insert(storage.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& arg : storage) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            if (pending_signal != 0) {
                sigset_t blocked;
                ::sigemptyset(&blocked);
                for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
                    ::sigaddset(&blocked, signal);
                }
                ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
                ::raise(pending_signal);
            }
            ::execv(executable.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        return ChildProcess(pid, out[0]);
    }

    ChildProcess(ChildProcess&& other) noexcept : m_pid(std::exchange(other.m_pid, -1)), m_out(std::exchange(other.m_out, -1)) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_out >= 0) {
            ::close(m_out);
        }
    }

    [[nodiscard]] pid_t pid() const { return m_pid; }

    // The next line of output, or nullopt at the end of output or when `limit` passes. Every limit
    // here only guards against a hang and is scaled.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return read_line_by(std::chrono::steady_clock::now() + test_support::scaled(limit));
    }

    // Reads lines up to and including the first one equal to `last`, or until the end of output
    // or `limit`, whichever comes first. Unlike read_all it does not wait for the end of output,
    // which the child's own helper processes (WebKit's) may hold open after the child has ended.
    std::vector<std::string> read_until(std::string_view last, std::chrono::milliseconds limit) {
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(limit);
        while (lines.empty() || lines.back() != last) {
            auto line = read_line_by(deadline);
            if (!line) {
                break;
            }
            lines.push_back(*line);
        }
        return lines;
    }

    // Reads lines until the end of output (bounded).
    std::vector<std::string> read_all(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(limit);
        while (auto line = read_line_by(deadline)) {
            lines.push_back(*line);
        }
        return lines;
    }

    // Waits for the child's end (bounded; SIGKILL after the limit); its exit status, or -1 when it
    // was killed or did not exit normally.
    int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(limit);
        int status = 0;
        for (;;) {
            pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                m_pid = -1;
                return -1;
            }
            // Keep reading output so the child never blocks on a full pipe; once the pipe has
            // closed, the poll below is only a 20 ms tick between checks of the child's state.
            if (m_out >= 0) {
                pollfd wait{m_out, POLLIN, 0};
                if (::poll(&wait, 1, 20) > 0) {
                    char chunk[1024];
                    ssize_t n = ::read(m_out, chunk, sizeof(chunk));
                    if (n > 0) {
                        m_buffer.append(chunk, static_cast<std::size_t>(n));
                    } else {
                        ::close(m_out);
                        m_out = -1;
                    }
                }
            } else {
                ::poll(nullptr, 0, 20);
            }
        }
    }

private:
    ChildProcess(pid_t pid, int out) : m_pid(pid), m_out(out) {}

    // The next line of output, or nullopt at the end of output or once `deadline` has passed.
    std::optional<std::string> read_line_by(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (auto newline = m_buffer.find('\n'); newline != std::string::npos) {
                std::string line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || m_out < 0) {
                return std::nullopt;
            }
            pollfd wait{m_out, POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[1024];
            ssize_t n = ::read(m_out, chunk, sizeof(chunk));
            if (n <= 0) {
                return std::nullopt;
            }
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t m_pid;
    int m_out;
    std::string m_buffer;
};

} // namespace gtk_test
