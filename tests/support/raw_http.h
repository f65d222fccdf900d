#ifndef MIBBET_TESTS_RAW_HTTP_H
#define MIBBET_TESTS_RAW_HTTP_H

#include <chrono>
#include <string>

// A TCP connection that sends exactly the bytes a test gives it, for the
// requests an HTTP client library will not make (bad framing, no Host, a
// trickle) and for one kept-alive connection across several requests.
class RawConnection {
public:
    // Connects to 127.0.0.1:port, from the loopback address `from`.
    explicit RawConnection(int port, const std::string& from = "127.0.0.1");
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // One answer: its head and a body of its Content-Length. Empty when the
    // server closed the connection or nothing whole came within limit.
    std::string readAnswer(std::chrono::milliseconds limit);
    // True once the server has closed the connection (within limit).
    bool closedByServer(std::chrono::milliseconds limit);

private:
    int fd_ = -1;
    std::string pending_;
};

// The status code of an answer's first line, 0 when there is none.
int statusOf(const std::string& answer);

#endif
