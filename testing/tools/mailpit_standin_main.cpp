// A stand-in for Mailpit in tests. Started as Mailpit is,
//   mailpit --smtp 127.0.0.1:P --listen 127.0.0.1:Q --database FILE [other flags ignored]
// it accepts mail over a small SMTP dialogue on P, appends every message it received to FILE
// (each followed by a line "--- end of message ---"), and answers every HTTP request on Q with
// "messages: N". As
//   mailpit sendmail -S HOST:PORT [-t] [-f FROM] [-i] [recipients...]
// it reads one message from standard input and hands it to the SMTP server at HOST:PORT, the
// recipients taken from the To: header with -t; it exits 0 once the server accepted it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The host must be a dotted IPv4 address, since inet_pton resolves no names.
struct Endpoint {
    std::string host = "127.0.0.1";
    int port = 0;
};

Endpoint parse_endpoint(const std::string& text) {
    Endpoint e;
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        e.port = std::stoi(text);
    } else {
        if (colon > 0) e.host = text.substr(0, colon);
        e.port = std::stoi(text.substr(colon + 1));
    }
    return e;
}

int listen_on(const Endpoint& e) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Lets a restarted server bind a port on which old connections still linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(e.port));
    ::inet_pton(AF_INET, e.host.c_str(), &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns a connected blocking socket that the caller must close, or -1.
int connect_to(const Endpoint& e) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(e.port));
    ::inet_pton(AF_INET, e.host.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send may take only part of the text, so the loop continues from what is done: after 4000 of
// 10000 bytes the next call starts at offset 4000. MSG_NOSIGNAL makes a closed peer an error
// return instead of a SIGPIPE.
bool send_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one line ending in CRLF (or LF) from fd through buffer; false at the end of input.
bool read_line(int fd, std::string& buffer, std::string& line) {
    // One recv can bring several lines, so the caller must pass the same buffer for the whole
    // connection. With "A\r\nB" in it, this call yields "A" and leaves "B" for the next. A last
    // line without a newline is not delivered.
    while (true) {
        const auto nl = buffer.find('\n');
        if (nl != std::string::npos) {
            line = buffer.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            buffer.erase(0, nl + 1);
            return true;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, and bytes above 127 are negative
    // where char is signed.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Adds each comparison as 0 or 1; a file that cannot be opened counts as no messages.
std::size_t count_messages(const std::string& database) {
    std::ifstream in(database);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) n += line == "--- end of message ---";
    return n;
}

// Serves one client until QUIT or the end of its input, then closes the socket. Sender and
// recipients are acknowledged but not kept; only what follows DATA reaches the file.
void serve_smtp(int client, const std::string& database) {
    std::string buffer;
    std::string line;
    send_all(client, "220 mailpit stand-in ESMTP\r\n");
    while (read_line(client, buffer, line)) {
        // The first four characters decide, in either case: "mail from:<a@b>" counts as MAIL. A
        // shorter line matches nothing and gets the 502 reply.
        const std::string verb = upper(line.substr(0, 4));
        if (verb == "EHLO" || verb == "HELO") {
            send_all(client, "250 mailpit stand-in\r\n");
        } else if (verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP") {
            send_all(client, "250 OK\r\n");
        } else if (verb == "DATA") {
            send_all(client, "354 end with <CRLF>.<CRLF>\r\n");
            std::string message;
            // read_line has already removed the line ending, so the end of the message is a line
            // equal to a single dot.
            while (read_line(client, buffer, line) && line != ".") {
                // Undoes the sender's dot doubling: "..x" on the wire is stored as ".x".
                if (line.starts_with("..")) line.erase(0, 1);
                message += line + "\n";
            }
            std::ofstream out(database, std::ios::app);
            out << message << "--- end of message ---\n";
            // Closing flushes the file before the reply goes out, so a client that was told
            // "queued" can find the message there at once.
            out.close();
            send_all(client, "250 OK: queued\r\n");
        } else if (verb == "QUIT") {
            send_all(client, "221 bye\r\n");
            break;
        } else {
            send_all(client, "502 not implemented\r\n");
        }
    }
    ::close(client);
}

// Reads up to the blank line after the headers and ignores what they say, so method and path make
// no difference. The count is taken afresh from the file for each request.
void serve_http(int client, const std::string& database) {
    std::string buffer;
    std::string line;
    while (read_line(client, buffer, line) && !line.empty()) {
    }
    // For three messages the body is "messages: 3" and a newline, which makes a Content-Length of
    // 12.
    const std::string body = "messages: " + std::to_string(count_messages(database)) + "\n";
    send_all(
        client,
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    ::close(client);
}

// Handles clients one at a time on this thread, so a second client waits until the first dialogue
// ends and two messages never mix in the file. It returns only on failure.
int run_server(const std::vector<std::string>& args) {
    Endpoint smtp{"127.0.0.1", 1025};
    Endpoint web{"127.0.0.1", 8025};
    std::string database = "mailpit-standin.db";
    // Stopping one short of the end guarantees that a value follows each flag read here; unknown
    // arguments are stepped over.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--smtp")
            smtp = parse_endpoint(args[++i]);
        else if (args[i] == "--listen")
            web = parse_endpoint(args[++i]);
        else if (args[i] == "--database")
            database = args[++i];
    }
    const int smtp_fd = listen_on(smtp);
    const int web_fd = listen_on(web);
    if (smtp_fd < 0 || web_fd < 0) {
        std::fprintf(stderr, "mailpit stand-in: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    { std::ofstream touch(database, std::ios::app); }
    pollfd fds[2] = {{smtp_fd, POLLIN, 0}, {web_fd, POLLIN, 0}};
    while (true) {
        if (::poll(fds, 2, -1) < 0) {
            // A handled signal can interrupt poll, which is no reason to stop serving.
            if (errno == EINTR) continue;
            return 1;
        }
        for (auto& p : fds) {
            if ((p.revents & POLLIN) == 0) continue;
            const int client = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (p.fd == smtp_fd)
                serve_smtp(client, database);
            else
                serve_http(client, database);
        }
    }
}

// Expects a reply whose code begins with the digit; false otherwise.
bool expect(int fd, std::string& buffer, char first) {
    std::string line;
    while (read_line(fd, buffer, line)) {
        // In a reply of several lines, a dash after the code means more to come: "250-SIZE" is
        // skipped and the final "250 OK" is judged.
        if (line.size() >= 4 && line[3] == '-') continue;  // a continued reply
        return !line.empty() && line[0] == first;
    }
    return false;
}

// Returns 0 only when the server has accepted each step up to and including the message text, and
// 1 otherwise.
int run_sendmail(const std::vector<std::string>& args) {
    Endpoint server{"127.0.0.1", 1025};
    std::string from = "sendmail@localhost";
    std::vector<std::string> recipients;
    bool from_headers = false;
    // Flags not handled here, such as -i, match no branch and are dropped, as is -S or -f standing
    // last without a value.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-S" && i + 1 < args.size())
            server = parse_endpoint(args[++i]);
        else if (args[i] == "-f" && i + 1 < args.size())
            from = args[++i];
        else if (args[i] == "-t")
            from_headers = true;
        else if (!args[i].starts_with("-"))
            recipients.push_back(args[i]);
    }
    // Read to its end before connecting, because the text is used twice: for the To: header and
    // for sending.
    const std::string message((std::istreambuf_iterator<char>(std::cin)),
                              std::istreambuf_iterator<char>());
    if (from_headers) {
        std::istringstream in(message);
        std::string line;
        // The headers end at the first empty line, which getline leaves as a lone "\r" when the
        // input uses CRLF.
        while (std::getline(in, line) && !line.empty() && line != "\r") {
            if (upper(line.substr(0, 3)) == "TO:") recipients.push_back(line.substr(3));
        }
    }
    const int fd = connect_to(server);
    if (fd < 0) {
        std::fprintf(stderr, "sendmail: cannot reach %s:%d\n", server.host.c_str(), server.port);
        return 1;
    }
    std::string buffer;
    // The server speaks first, so its greeting is awaited before HELO. The chain stops at the
    // first refusal and sends nothing further.
    bool ok = expect(fd, buffer, '2') && send_all(fd, "HELO localhost\r\n") &&
              expect(fd, buffer, '2') && send_all(fd, "MAIL FROM:<" + from + ">\r\n") &&
              expect(fd, buffer, '2');
    // Once ok is false, the remaining passes send nothing.
    for (const auto& r : recipients)
        ok = ok && send_all(fd, "RCPT TO:<" + r + ">\r\n") && expect(fd, buffer, '2');
    // The go-ahead for DATA is 354, hence the digit 3 where the other steps expect 2.
    ok = ok && send_all(fd, "DATA\r\n") && expect(fd, buffer, '3');
    if (ok) {
        std::istringstream in(message);
        std::string line;
        std::string data;
        while (std::getline(in, line)) {
            // Input with LF or CRLF endings leaves with CRLF either way.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // A leading dot is doubled, since a line holding only "." would otherwise end the
            // message early; serve_smtp removes the extra one.
            if (line.starts_with(".")) line.insert(0, ".");
            data += line + "\r\n";
        }
        // Each data line ends in CRLF, so the closing dot stands on a line of its own, even for an
        // empty message.
        ok = send_all(fd, data + ".\r\n") && expect(fd, buffer, '2');
    }
    // Sent after a failed step too, without waiting for the answer; the result was settled before.
    send_all(fd, "QUIT\r\n");
    ::close(fd);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // With SIGPIPE ignored, writing to a closed pipe returns an error instead of ending the
    // program.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    // The word "sendmail" is left out of the arguments passed on, or it would be taken for a
    // recipient.
    if (!args.empty() && args[0] == "sendmail") return run_sendmail({args.begin() + 1, args.end()});
    return run_server(args);
}
