#pragma once
// Fixtures for the update facility's tests: a loopback HTTP server run by the test (one thread
// per connection, answers shaped per path: status, announced length, chunks and pauses), a
// minisign key pair made at test time with the real `minisign` program, and .tar.gz packages
// written with libarchive (so that hostile entries can be made on purpose).

#include <archive.h>
#include <fcntl.h>
#include <archive_entry.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.hpp"

extern char** environ;

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Runs a program and waits for it; its exit code (-1 when it could not start or was killed).
inline int run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // The programs' chatter (minisign's key notes) stays out of the test output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// --- HTTP -------------------------------------------------------------------------------------

struct HttpRoute {
    int status = 200;
    std::string body;
    // Send a Content-Length header (else the body ends when the connection closes).
    bool announce_length = true;
    // Announce this length instead of the body's (a longer one makes a truncated download).
    std::optional<std::size_t> announced_length;
    // 0 sends the body in one write.
    std::size_t chunk_size = 0;
    std::chrono::milliseconds chunk_delay{0};
    // Sent as a Location header (with a 3xx status: a redirect).
    std::optional<std::string> location;

    static HttpRoute answer(int status, std::string body) {
        HttpRoute route;
        route.status = status;
        route.body = std::move(body);
        return route;
    }
};

class HttpTestServer {
public:
    HttpTestServer() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 64) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("the test HTTP server cannot listen");
        }
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { accept_loop(); });
    }
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;
    ~HttpTestServer() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_stopping.notify_all();
        m_acceptor.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard lock(m_mutex);
            connections.swap(m_connections);
        }
        for (std::thread& connection : connections) {
            connection.join();
        }
        ::close(m_listener);
    }

    void route(const std::string& path, HttpRoute route) {
        std::lock_guard lock(m_mutex);
        m_routes[path] = std::move(route);
    }
    [[nodiscard]] std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::size_t requests(const std::string& path) const {
        std::lock_guard lock(m_mutex);
        auto found = m_counts.find(path);
        return found == m_counts.end() ? 0 : found->second;
    }

private:
    void accept_loop() {
        while (!m_stop) {
            pollfd entry{m_listener, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) {
                continue;
            }
            int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            std::lock_guard lock(m_mutex);
            m_connections.emplace_back([this, connection] { serve(connection); });
        }
    }

    void send_text(int fd, std::string_view text) {
        while (!text.empty()) {
            ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                return;
            }
            text.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    void serve(int fd) {
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            request.append(buffer, static_cast<std::size_t>(got));
        }
        std::string path;
        std::size_t first_space = request.find(' ');
        if (first_space != std::string::npos) {
            path = request.substr(first_space + 1, request.find(' ', first_space + 1) - first_space - 1);
        }
        HttpRoute route = HttpRoute::answer(404, "not found");
        {
            std::lock_guard lock(m_mutex);
            ++m_counts[path];
            if (auto found = m_routes.find(path); found != m_routes.end()) {
                route = found->second;
            }
        }
        std::string head = "HTTP/1.1 " + std::to_string(route.status) + (route.status == 200 ? " OK" : " Error") +
                           "\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n";
        if (route.location) {
            head += "Location: " + *route.location + "\r\n";
        }
        if (route.announce_length) {
            head += "Content-Length: " + std::to_string(route.announced_length.value_or(route.body.size())) + "\r\n";
        }
        head += "\r\n";
        send_text(fd, head);
        std::string_view body = route.body;
        std::size_t chunk = route.chunk_size == 0 ? body.size() : route.chunk_size;
        while (!body.empty() && !m_stop) {
            std::size_t length = std::min(chunk, body.size());
            send_text(fd, body.substr(0, length));
            body.remove_prefix(length);
            if (!body.empty() && route.chunk_delay.count() > 0) {
                // Paced, but never holding up the server's end.
                std::unique_lock lock(m_mutex);
                m_stopping.wait_for(lock, route.chunk_delay, [this] { return m_stop.load(); });
            }
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::condition_variable m_stopping;
    std::vector<std::thread> m_connections;
    std::map<std::string, HttpRoute> m_routes;
    std::map<std::string, std::size_t> m_counts;
};

// --- minisign ---------------------------------------------------------------------------------

// A key pair made by `minisign -G -W` in a temporary folder; the secret key lives only there.
class SigningKey {
public:
    SigningKey() : m_dir("velmora-sign") {
        if (run_program({"minisign", "-G", "-W", "-q", "-p", pub().string(), "-s", sec().string()}) != 0) {
            throw std::runtime_error("minisign cannot make a key pair");
        }
    }
    [[nodiscard]] std::filesystem::path pub() const { return m_dir / "key.pub"; }
    [[nodiscard]] std::filesystem::path sec() const { return m_dir / "key.sec"; }
    // The configured form: the base64 of the public key file.
    [[nodiscard]] std::string pubkey_config() const { return base64(read_file(pub())); }
    // The text of a signature file for `data`.
    [[nodiscard]] std::string sign(const Bytes& data, const std::string& trusted_comment = "velmora test package",
                                   bool legacy = false) const {
        std::filesystem::path file = m_dir / ("data-" + std::to_string(m_count++));
        write_file(file, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        std::vector<std::string> argv = {"minisign", "-S", "-s", sec().string(), "-m", file.string(),
                                         "-t", trusted_comment};
        if (legacy) {
            argv.push_back("-l");
        }
        if (run_program(argv) != 0) {
            throw std::runtime_error("minisign cannot sign");
        }
        return read_file(file.string() + ".minisig");
    }

private:
    TempDir m_dir;
    mutable int m_count = 0;
};

// --- packages ---------------------------------------------------------------------------------

struct PackageEntry {
    enum class Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice };
    std::string path;
    Kind kind = Kind::File;
    // The content of a file, the target of a link.
    std::string data;
    int mode = 0644;
    // Bytes carried by a hard link entry (tar lets one hold data, which lands in the linked file).
    std::string link_content{};
};

inline Bytes make_package(const std::vector<PackageEntry>& entries) {
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    Bytes out;
    archive_write_open(writer, &out, nullptr,
                       [](archive*, void* sink, const void* data, std::size_t length) -> la_ssize_t {
                           auto* bytes = static_cast<const std::uint8_t*>(data);
                           static_cast<Bytes*>(sink)->insert(static_cast<Bytes*>(sink)->end(), bytes, bytes + length);
                           return static_cast<la_ssize_t>(length);
                       },
                       nullptr);
    for (const PackageEntry& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(item.mode));
        archive_entry_set_mtime(entry, 1'700'000'000, 0);
        switch (item.kind) {
        case PackageEntry::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
            break;
        case PackageEntry::Kind::Dir:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case PackageEntry::Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.data.c_str());
            break;
        case PackageEntry::Kind::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.data.c_str());
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.link_content.size()));
            break;
        case PackageEntry::Kind::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        case PackageEntry::Kind::CharDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        }
        archive_write_header(writer, entry);
        if (item.kind == PackageEntry::Kind::File && !item.data.empty()) {
            archive_write_data(writer, item.data.data(), item.data.size());
        }
        if (item.kind == PackageEntry::Kind::Hardlink && !item.link_content.empty()) {
            archive_write_data(writer, item.link_content.data(), item.link_content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

// A small application folder: the program and one resource file with the version in it.
// A tar archive of one regular file entry whose header announces `size` bytes (in the GNU
// base-256 form, so beyond what octal can hold) and whose data never comes: a reader that trusts
// the header's size before the data can be shown a package of any unpacked size.
inline Bytes tar_with_announced_size(const std::string& name, std::uint64_t size) {
    std::string header(512, '\0');
    header.replace(0, name.size(), name);
    header.replace(100, 7, "0000644");
    header.replace(108, 7, "0000000");
    header.replace(116, 7, "0000000");
    header[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) {
        header[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
    }
    header.replace(136, 11, "00000000000");
    header.replace(148, 8, "        ");
    header[156] = '0';
    header.replace(257, 8, std::string("ustar  \0", 8));
    unsigned sum = 0;
    for (char c : header) {
        sum += static_cast<unsigned char>(c);
    }
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum);
    header.replace(148, 7, std::string(checksum, 6) + '\0');
    header += std::string(1024, '\0');
    return to_bytes(header);
}

inline std::vector<PackageEntry> app_folder_entries(const std::string& version) {
    return {
        {"bin/", PackageEntry::Kind::Dir, "", 0755},
        {"bin/velmora-desktop", PackageEntry::Kind::File, "#!/bin/sh\necho " + version + "\n", 0755},
        {"resources/version.txt", PackageEntry::Kind::File, version, 0644},
        {"resources/current", PackageEntry::Kind::Symlink, "version.txt", 0777},
    };
}

}  // namespace test_support
