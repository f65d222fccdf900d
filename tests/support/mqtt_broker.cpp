/*
 * Runs a mosquitto process for a test, with its files in a temporary directory of its own. Both
 * constructors make the directory, pick a port, write the configuration and then start the broker,
 * returning once it takes connections. A failed step leaves port_ at 0, which isUp() reports, so a
 * test should check that before using the broker. The directory and port outlast stop(), which
 * lets start() run again with the same configuration; the destructor stops the process before it
 * removes the files.
 */
#include "mqtt_broker.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Binding to port 0 makes the kernel choose a free port, and getsockname reads back which. The
// socket is closed again so that the broker can bind that port. Gives 0 when either call fails.
int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// A completed connect shows that something listens on the port; nothing is sent.
bool accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

} // namespace

bool MqttBroker::makeDir()
{
    char dir[] = "/tmp/mibbet-broker-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return false;
    // Set only once the directory exists: the destructor takes an empty dir_ to mean that there is
    // nothing to remove.
    dir_ = dir;
    // Started as root, mosquitto reads its files as its own user.
    chmod(dir, 0755);
    port_ = freePort();
    return true;
}

MqttBroker::MqttBroker(Tls) : tls_(true)
{
    if (!makeDir())
        return;
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                             "-addext subjectAltName=IP:127.0.0.1 -keyout '" + dir_ + "/key.pem' -out '" + dir_
                             + "/cert.pem' >/dev/null 2>&1";
    // The key is made readable for others because the broker may run as another user than the one
    // who created it.
    if (std::system(make.c_str()) != 0 || chmod((dir_ + "/key.pem").c_str(), 0644) != 0) {
        port_ = 0;
        return;
    }
    std::ofstream conf(dir_ + "/mosquitto.conf");
    // The certificate is self-signed, so the same file serves as its own authority.
    conf << "listener " << port_ << " 127.0.0.1\npersistence false\nlog_dest stderr\nallow_anonymous true\n"
         << "cafile " << dir_ << "/cert.pem\ncertfile " << dir_ << "/cert.pem\nkeyfile " << dir_ << "/key.pem\n";
    // Closing flushes the text to disk, which must happen before the broker reads it.
    conf.close();
    if (!start())
        port_ = 0;
}

MqttBroker::MqttBroker(std::optional<std::pair<std::string, std::string>> user)
{
    if (!makeDir())
        return;
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\npersistence false\nlog_dest stderr\n";
    if (user) {
        conf << "allow_anonymous false\npassword_file " << dir_ << "/passwords\n";
        const std::string make = "mosquitto_passwd -b -c '" + dir_ + "/passwords' '" + user->first + "' '" + user->second
                                 + "' >/dev/null 2>&1";
        // On failure port_ becomes 0, and the check below then skips the start.
        if (std::system(make.c_str()) != 0 || chmod((dir_ + "/passwords").c_str(), 0644) != 0)
            port_ = 0;
    } else {
        conf << "allow_anonymous true\n";
    }
    conf.close();
    if (port_ > 0 && !start())
        port_ = 0;
}

MqttBroker::~MqttBroker()
{
    stop();
    if (!dir_.empty())
        (void)!std::system(("rm -rf '" + dir_ + "'").c_str());
}

bool MqttBroker::start()
{
    RunOptions options;
    // The longest the broker may run, counted from this start, not from the construction.
    options.limit = 600s;
    program_ = std::make_unique<StartedProgram>("/usr/sbin/mosquitto",
                                                std::vector<std::string>{"-c", dir_ + "/mosquitto.conf"}, options);
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    // The process exists well before it listens, so this tries every 20 ms, for about 10 s.
    while (!accepts(port_)) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Does nothing when no program is held, so the destructor may call it after a test already did.
// finish() waits for the process to end before the object goes, so a following start() does not
// meet the old broker on the port.
void MqttBroker::stop()
{
    if (!program_)
        return;
    program_->signal(SIGTERM);
    program_->finish();
    program_.reset();
}
