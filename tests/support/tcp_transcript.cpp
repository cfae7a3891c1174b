/*
 * Builds regular expressions for the whole output of the TCP client and server, joining escaped
 * literal text with RATE_PATTERN, and checks output against them with FullyMatches and
 * OnlyReports. start_tcp_server and run_tcp_client build flenko_short command lines and start them
 * through spawn, so every child starts with SIGPIPE at its default action. wait_for_count polls a
 * child's captured output until some text has appeared often enough.
 */
#include "support/tcp_transcript.h"

#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

// Puts a backslash before each special character, so "1.34" becomes "1\.34" and matches only a
// dot, not any character.
std::string literal(std::string_view text) {
    static constexpr std::string_view SPECIAL = "\\^$.|?*+()[]{}";
    std::string escaped;
    for (const char c : text) {
        if (SPECIAL.find(c) != std::string_view::npos) {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

std::string banner_pattern() {
    // The pattern begins with a newline, so a matching output must start with an empty line.
    return literal("\nFLENKO - Network Throughput Benchmark, Version 1.34\n") + "[^\n]*\n";
}

// Each label adds one result line in the given order, so {" 1k", " 2k"} demands exactly two lines
// in that order; an empty list leaves the banner, the connection line and Done.
std::string client_run_pattern(const std::vector<std::string>& labels) {
    std::string pattern = banner_pattern() + literal("\nTCP connection established.\n");
    for (const std::string& label : labels) {
        pattern += literal("Packet size " + label + " bytes: ");
        pattern += RATE_PATTERN;
        pattern += literal(" Tx, ");
        pattern += RATE_PATTERN;
        pattern += literal(" Rx.\n");
    }
    return pattern + literal("Done.\n\n");
}

std::string served_session_pattern(const std::vector<std::string>& labels,
                                   std::string_view receive_rate) {
    std::string pattern = literal("TCP connection established ... ");
    for (const std::string& label : labels) {
        // Each label adds a receive step and then a send step; only the receive step uses
        // receive_rate, so a caller can allow an infinite rate there alone.
        pattern += literal("\nReceiving from client, packet size " + label + " ... ");
        pattern += receive_rate;
        pattern += literal("\nSending to client, packet size " + label + " ... ");
        pattern += RATE_PATTERN;
    }
    return pattern + literal("\nDone.\nTCP server listening.\n");
}

std::string ended_session_pattern() {
    return literal("TCP connection established ... \nDone.\nTCP server listening.\n");
}

// Sessions are joined with no separator, because each session pattern already ends with the next
// listening line.
std::string tcp_server_pattern(const std::vector<std::string>& sessions) {
    std::string pattern = banner_pattern() + literal("\nTCP server listening.\n");
    for (const std::string& session : sessions) {
        pattern += session;
    }
    return pattern;
}

testing::AssertionResult FullyMatches(const std::string& text, const std::string& pattern) {
    // regex_match must cover the whole text; the pattern is compiled on every call, and a
    // malformed one throws std::regex_error.
    if (std::regex_match(text, std::regex(pattern))) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "output:\n"
                                       << testing::PrintToString(text) << "\ndoes not match:\n"
                                       << testing::PrintToString(pattern);
}

testing::AssertionResult OnlyReports(const std::string& err,
                                     const std::vector<std::string>& prefixes) {
    std::istringstream lines(err);
    // Empty text passes because no line is read; with an empty prefix list, the first line fails.
    for (std::string line; std::getline(lines, line);) {
        bool known = false;
        for (const std::string& prefix : prefixes) {
            known = known || line.starts_with(prefix);
        }
        if (!known) {
            return testing::AssertionFailure() << "unexpected report: " << line;
        }
    }
    return testing::AssertionSuccess();
}

std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& arguments) {
    struct sigaction inherited {};
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    // The default action is in place only while the child is created, so the child inherits it;
    // the caller's own action is restored right after.
    sigaction(SIGPIPE, &default_action, &inherited);
    auto child = std::make_unique<ChildProcess>(arguments);
    sigaction(SIGPIPE, &inherited, nullptr);
    return child;
}

std::unique_ptr<ChildProcess> start_tcp_server(int port, const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {flenko_short_path(), "-s", "-t", "-p",
                                          std::to_string(port)};
    arguments.insert(arguments.end(), options.begin(), options.end());
    auto server = spawn(arguments);
    // After 10 s without the listening line, the test records a non-fatal failure and the child
    // object is destroyed on return.
    if (!server->wait_for_output("TCP server listening.\n", std::chrono::seconds(10))) {
        ADD_FAILURE() << "server on port " << port << " never listened; stderr: " << server->err();
        return nullptr;
    }
    return server;
}

ProcessResult run_tcp_client(const std::string& host, int port,
                             const std::vector<std::string>& options,
                             std::chrono::milliseconds timeout) {
    std::vector<std::string> arguments = {flenko_short_path(), "-t", "-p", std::to_string(port)};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(host);
    // The ChildProcess is a temporary: finish waits up to timeout, and only its result outlives
    // it.
    return spawn(arguments)->finish(timeout);
}

bool wait_for_count(ChildProcess& child, const std::string& text, size_t count,
                    std::chrono::milliseconds timeout, Stream stream) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string& read = stream == Stream::OUT ? child.out() : child.err();
        size_t found = 0;
        // Each search resumes after the previous hit, so hits never overlap: "aa" counts once in
        // "aaa".
        for (size_t at = read.find(text); at != std::string::npos;
             at = read.find(text, at + text.size())) {
            ++found;
        }
        if (found >= count) {
            return true;
        }
        // The deadline is checked only after counting, so text that arrived during the last read
        // still counts as success.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Text that never comes: this only reads whatever arrives for a short while.
        if (stream == Stream::OUT) {
            child.wait_for_output("\x01", std::chrono::milliseconds(50));
        } else {
            child.wait_for_error("\x01", std::chrono::milliseconds(50));
        }
        // Each round takes up to about 55 ms, so the loop reads and counts again without spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
