/*
 * Builds the one-line description of the operating system that goes into the crash report.
 * operating_system_text gathers the two inputs, the os-release text and the output of getconf, and
 * describe_operating_system turns them into the line without touching the system itself. Inputs
 * that cannot be read arrive as empty strings and lead to fallback words, so a description comes
 * out even when both are empty.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <map>
#include <sstream>

#include "crash_report/report.h"

extern char** environ;

namespace tavix::crash_report {
namespace {

// Reads KEY=value lines, skipping comments and lines without an equals sign. Only the first equals
// sign splits, so a value may contain more of them, and a repeated key keeps its last value.
std::map<std::string, std::string> parse_os_release(std::string_view text) {
    std::map<std::string, std::string> fields;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        // Quotes are removed only as a matching pair; the size check keeps a lone quote character
        // from counting as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            const char quote = value.front();
            std::string unquoted;
            for (std::size_t i = 1; i + 1 < value.size(); ++i) {
                // A backslash escapes the next character only inside double quotes; single quotes
                // keep it as text. The bound stops the skip from landing on the closing quote.
                if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
                unquoted.push_back(value[i]);
            }
            value = unquoted;
        }
        fields[line.substr(0, eq)] = value;
    }
    return fields;
}

// The display names of well-known distributions, by their os-release ID.
std::string system_name(const std::map<std::string, std::string>& f) {
    static const std::map<std::string, std::string> KNOWN = {
        {"alpine", "Alpine Linux"},
        {"amzn", "Amazon Linux AMI"},
        {"arch", "Arch Linux"},
        {"centos", "CentOS"},
        {"debian", "Debian"},
        {"fedora", "Fedora"},
        {"gentoo", "Gentoo Linux"},
        {"linuxmint", "Linux Mint"},
        {"manjaro", "Manjaro"},
        {"nixos", "NixOS"},
        {"opensuse", "openSUSE"},
        {"opensuse-leap", "openSUSE"},
        {"opensuse-tumbleweed", "openSUSE"},
        {"pop", "Pop!_OS"},
        {"raspbian", "Raspbian"},
        {"rhel", "Red Hat Enterprise Linux"},
        {"rocky", "Rocky Linux"},
        {"ubuntu", "Ubuntu"},
        {"almalinux", "AlmaLinux"},
        {"void", "Void Linux"},
    };
    // A known ID wins over the file's own NAME, so ID=opensuse-leap gives "openSUSE". NAME serves
    // for other IDs, and "Linux" when it is missing or empty.
    const auto id = f.find("ID");
    if (id != f.end()) {
        if (auto known = KNOWN.find(id->second); known != KNOWN.end()) return known->second;
    }
    if (auto name = f.find("NAME"); name != f.end() && !name->second.empty()) return name->second;
    return "Linux";
}

// Up to three dot-separated numbers as major.minor.patch, or nothing.
std::optional<std::string> semantic_version(std::string_view v) {
    // Starts as zeros, so numbers that are not given print as 0: "12" becomes "12.0.0". Converting
    // each piece to a number also drops leading zeros, so "22.04" becomes "22.4.0".
    std::array<unsigned long, 3> parts{};
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos <= v.size() && count < 3) {
        const auto dot = v.find('.', pos);
        const auto piece = v.substr(pos, dot == std::string_view::npos ? v.npos : dot - pos);
        // An empty piece, from an empty text or two dots in a row, is refused like one with
        // letters.
        if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        parts[count++] = std::stoul(std::string(piece));
        if (dot == std::string_view::npos) {
            pos = v.size() + 1;
            break;
        }
        pos = dot + 1;
    }
    if (pos <= v.size()) return std::nullopt;  // more than three numbers
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
           std::to_string(parts[2]);
}

// Gives an empty string when the file cannot be opened, which operating_system_text uses to move
// on to its second path.
std::string read_file(const char* path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The standard output of `getconf LONG_BIT`, or empty when it cannot run.
std::string getconf_long_bit() {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on its stdout
    // does not carry the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char arg0[] = "getconf";
    char arg1[] = "LONG_BIT";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "getconf", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its own write end, or the read loop below would never see end of file.
    close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[64];
        // Reads to end of file before waiting, so the child cannot block on a full pipe while the
        // parent waits for it to exit.
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Output of a child that failed or was killed is discarded, which later shows as "unknown
        // bitness".
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
    }
    close(fds[0]);
    return out;
}

}  // namespace

// For ID=ubuntu, VERSION_ID="22.04", VERSION_CODENAME=jammy and "64\n" the result is "Ubuntu
// 22.4.0 (jammy) [64-bit]". Empty fields leave out their part together with its brackets.
std::string describe_operating_system(std::string_view os_release, std::string_view long_bit) {
    const auto f = parse_os_release(os_release);
    std::string out = system_name(f);
    const auto field = [&f](const char* key) -> std::string {
        const auto it = f.find(key);
        return it == f.end() ? std::string() : it->second;
    };
    std::string version = field("VERSION_ID");
    // Rolling distributions may give no VERSION_ID. A version that is present but not purely
    // numeric fails semantic_version and is kept as written.
    if (version.empty() && (field("ID") == "arch" || field("BUILD_ID") == "rolling")) {
        version = "Rolling Release";
    } else if (auto semantic = semantic_version(version)) {
        version = *semantic;
    }
    if (!version.empty()) out.append(" ").append(version);
    if (const std::string edition = field("VARIANT"); !edition.empty())
        out.append(" (").append(edition).append(")");
    if (const std::string codename = field("VERSION_CODENAME"); !codename.empty())
        out.append(" (").append(codename).append(")");
    // The comparison includes the line feed that getconf prints, so the output must be passed in
    // untrimmed.
    const std::string_view bits = long_bit == "64\n"   ? "64-bit"
                                  : long_bit == "32\n" ? "32-bit"
                                                       : "unknown bitness";
    return out.append(" [").append(bits).append("]");
}

std::string operating_system_text() {
    std::string release = read_file("/etc/os-release");
    if (release.empty()) release = read_file("/usr/lib/os-release");
    return describe_operating_system(release, getconf_long_bit());
}

}  // namespace tavix::crash_report
