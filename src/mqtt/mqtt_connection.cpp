#include "mqtt/mqtt_connection.h"

#include "cmdline/messages.h"
#include "text/printable.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include <sys/epoll.h>
#include <sys/socket.h>

namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr int kQos = 1;
constexpr std::chrono::seconds kLongestBackOff{30};
constexpr std::chrono::seconds kLastWordsBound{2};
// Another client with the same id takes the connection from us, and we
// from it: a long pause between tries ends that.
constexpr std::chrono::seconds kTakenOverPause{300};
// A connection that ends this soon after it was made, again and again,
// is taken over by another client, where the broker cannot say so.
constexpr std::chrono::seconds kShortLived{5};

MqttConnection& connectionOf(void* self)
{
    return *static_cast<MqttConnection*>(self);
}

void onConnectCallback(mosquitto*, void* self, int code, int /*flags*/, const mosquitto_property*)
{
    connectionOf(self).onConnect(code);
}

void onDisconnectCallback(mosquitto*, void* self, int code, const mosquitto_property*)
{
    connectionOf(self).onDisconnect(code);
}

void onPublishCallback(mosquitto*, void* self, int /*mid*/)
{
    connectionOf(self).onPublished();
}

void onLogCallback(mosquitto*, void* self, int level, const char* text)
{
    connectionOf(self).onLog(level, text);
}

void onMessageCallback(mosquitto*, void* self, const mosquitto_message* message)
{
    if (message != nullptr)
        connectionOf(self).onMessage(*message);
}

// A line of the program's log.
void say(const std::string& text)
{
    printMessage(text);
}

// Up to a quarter more, at random: servers that lost one broker at the same
// moment do not all come back to it in the same instant.
std::chrono::milliseconds withJitter(std::chrono::seconds pause)
{
    static std::mt19937 random{std::random_device{}()};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(pause);
    return ms + std::chrono::milliseconds(std::uniform_int_distribution<long long>(0, ms.count() / 4)(random));
}

std::string reason(int result)
{
    return result == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : std::string(mosquitto_strerror(result));
}

} // namespace

MqttConnection::MqttConnection(EventLoop& loop, MqttSettings settings, std::string willTopic, Handlers handlers)
    : loop_(loop), settings_(std::move(settings)), willTopic_(std::move(willTopic)), handlers_(std::move(handlers))
{
}

MqttConnection::~MqttConnection()
{
    socket_.reset();
    if (client_ != nullptr)
        mosquitto_destroy(client_);
    mosquitto_lib_cleanup();
}

bool MqttConnection::start(std::string& error)
{
    mosquitto_lib_init();
    client_ = mosquitto_new(settings_.id.c_str(), true, this);
    if (client_ == nullptr) {
        error = "cannot make an MQTT client: " + std::string(std::strerror(errno));
        return false;
    }
    // MQTT 5, where the broker says why it ends a connection (another
    // client took the id); a broker without it is spoken to in 3.1.1.
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(client_, onConnectCallback);
    mosquitto_disconnect_v5_callback_set(client_, onDisconnectCallback);
    mosquitto_message_callback_set(client_, onMessageCallback);
    mosquitto_log_callback_set(client_, onLogCallback);
    mosquitto_publish_callback_set(client_, onPublishCallback);
    // The broker says offline for us when we vanish; retained, so that a
    // client joining later knows too.
    if (!willTopic_.empty())
        mosquitto_will_set(client_, willTopic_.c_str(), 7, "offline", kQos, true);
    if (settings_.user)
        mosquitto_username_pw_set(client_, settings_.user->c_str(),
                                  settings_.password ? settings_.password->c_str() : nullptr);
    if (settings_.tls) {
        const int tls = settings_.caFile ? mosquitto_tls_set(client_, settings_.caFile->c_str(), nullptr, nullptr, nullptr, nullptr)
                                         : mosquitto_tls_set(client_, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr);
        if (tls != MOSQ_ERR_SUCCESS) {
            error = "MQTT over TLS: " + std::string(mosquitto_strerror(tls));
            return false;
        }
    }
    misc_ = loop_.after(std::chrono::seconds(1), [this] {
        if (mosquitto_socket(client_) >= 0)
            handle(mosquitto_loop_misc(client_));
        misc_.restart(std::chrono::seconds(1));
    });
    connect();
    return true;
}

void MqttConnection::connect()
{
    if (stopping_ || lookup_.busy())
        return;
    if (NameLookup::isAddress(settings_.host))
        return connectTo(settings_.host);
    // The library looks names up where it is called, on the loop: the name
    // is looked up first, off it.
    if (!lookup_.start(settings_.host, [this](const NameLookup::Answer& answer) { resolved(answer); })) {
        say("MQTT: cannot look up " + printable(settings_.host) + ": no thread for it; trying again");
        retryLater();
    }
}

void MqttConnection::resolved(const NameLookup::Answer& answer)
{
    if (stopping_)
        return;
    if (!answer.found) {
        if (!lostSaid_)
            say("MQTT: cannot resolve " + printable(settings_.host) + " yet (" + answer.error + "); trying again");
        lostSaid_ = true;
        retryLater();
        return;
    }
    // Over TLS the broker's certificate is checked against its name, so
    // the library is given the name, which the resolver has just answered;
    // otherwise the address itself.
    connectTo(settings_.tls ? settings_.host : answer.address);
}

void MqttConnection::connectTo(const std::string& host)
{
    // The same host again is a reconnection; a first one, or a new address
    // for the name, a connection of its own.
    const int result = host == connectedHost_ ? mosquitto_reconnect_async(client_)
                                              : mosquitto_connect_async(client_, host.c_str(), settings_.port,
                                                                        kKeepAliveSeconds);
    connectedHost_ = host;
    if (result != MOSQ_ERR_SUCCESS) {
        if (!lostSaid_)
            say("MQTT: cannot reach " + printable(settings_.url) + " (" + whyNot(reason(result)) + "); trying again");
        lostSaid_ = true;
        retryLater();
        return;
    }
    watchSocket();
}

void MqttConnection::retryLater()
{
    if (stopping_ || retry_)
        return;
    const auto pause = takenOver_ ? std::chrono::duration_cast<std::chrono::milliseconds>(kTakenOverPause)
                                  : withJitter(backOff_);
    retry_ = loop_.after(pause, [this] {
        retry_.reset();
        connect();
    });
    backOff_ = std::min(backOff_ * 2, kLongestBackOff);
}

std::string MqttConnection::whyNot(const std::string& fallback) const
{
    return tlsError_.empty() ? fallback : "TLS: " + tlsError_;
}

void MqttConnection::onLog(int level, const char* text)
{
    // What TLS said when the handshake failed: the certificate, or a
    // broker that speaks no TLS at all.
    if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr)
        return;
    std::string words = text;
    if (const std::size_t at = words.find("error:"); at != std::string::npos && words.rfind("OpenSSL", 0) == 0) {
        // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
        const std::size_t last = words.rfind(':');
        tlsError_ = printable(last != std::string::npos && last > at ? words.substr(last + 1) : words.substr(at));
    }
}

void MqttConnection::watchSocket()
{
    const int fd = client_ != nullptr ? mosquitto_socket(client_) : -1;
    if (fd < 0) {
        socket_.reset();
        watched_ = -1;
        if (stopping_) {
            // The last words are out and the connection closed.
            if (auto done = std::exchange(stopped_, nullptr))
                done();
            return;
        }
        retryLater();
        return;
    }
    const std::uint32_t events = EPOLLIN | (mosquitto_want_write(client_) ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
    if (fd != watched_) {
        watched_ = fd;
        socket_ = loop_.watch(fd, events, [this, fd](std::uint32_t revents) {
            int result = MOSQ_ERR_SUCCESS;
            if ((revents & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0)
                result = mosquitto_loop_read(client_, 1);
            // Hung up before the connection stood: the library reads once
            // more, which is where TLS says what went wrong.
            if (result == MOSQ_ERR_SUCCESS && !connected_ && (revents & (EPOLLHUP | EPOLLERR)) != 0
                && mosquitto_socket(client_) >= 0)
                result = mosquitto_loop_read(client_, 1);
            if (result == MOSQ_ERR_SUCCESS && !connected_ && (revents & (EPOLLHUP | EPOLLERR)) != 0) {
                // Refused or closed, and the library saw no error (over TLS
                // it would write its handshake to the dead socket again and
                // again): said with the system's words, and tried again
                // after the back-off.
                sockaddr_storage peer{};
                socklen_t size = sizeof peer;
                errno = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ? ECONNREFUSED : ECONNRESET;
                result = MOSQ_ERR_ERRNO;
            } else if (result == MOSQ_ERR_SUCCESS && (revents & EPOLLOUT) != 0 && mosquitto_socket(client_) >= 0) {
                result = mosquitto_loop_write(client_, 1);
            }
            handle(result);
        });
        return;
    }
    socket_.setEvents(events);
}

void MqttConnection::handle(int result)
{
    // On an error the library has closed the socket (and said so through
    // onDisconnect once a connection stood); watching what it has now
    // tries again later. A connection that never stood, TLS refused in its
    // handshake say, is said here, once an outage.
    if (result != MOSQ_ERR_SUCCESS && !connected_ && !lostSaid_ && !stopping_) {
        say("MQTT: cannot reach " + printable(settings_.url) + " (" + whyNot(reason(result)) + "); trying again");
        lostSaid_ = true;
    }
    // A connection that failed before it stood (TLS refused in its
    // handshake) keeps its socket open, ready for ever: watching it again
    // would spin. It is let go, and tried again after the back-off; the
    // next try closes it.
    if (result != MOSQ_ERR_SUCCESS && !connected_ && !stopping_ && mosquitto_socket(client_) >= 0) {
        socket_.reset();
        watched_ = -1;
        retryLater();
        return;
    }
    watchSocket();
}

void MqttConnection::publish(const std::string& topic, const std::string& payload, bool retain)
{
    if (!connected_)
        return;
    if (mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQos, retain)
        == MOSQ_ERR_SUCCESS)
        ++unacknowledged_;
    watchSocket();
}

void MqttConnection::subscribe(const std::string& pattern)
{
    if (!connected_)
        return;
    mosquitto_subscribe(client_, nullptr, pattern.c_str(), kQos);
    watchSocket();
}

void MqttConnection::stop(const std::string& topic, const std::string& payload, std::function<void()> done)
{
    retry_.reset();
    if (!connected_) {
        stopping_ = true;
        done();
        return;
    }
    if (!topic.empty())
        publish(topic, payload, true);
    stopping_ = true;
    stopped_ = std::move(done);
    stopBound_ = loop_.after(kLastWordsBound, [this] {
        if (auto finish = std::exchange(stopped_, nullptr))
            finish();
    });
    // What was published must have reached the broker before the
    // connection ends; a disconnect may not wait for it.
    disconnectWhenTaken_ = true;
    disconnectOnceTaken();
}

void MqttConnection::onPublished()
{
    if (unacknowledged_ > 0)
        --unacknowledged_;
    disconnectOnceTaken();
}

void MqttConnection::disconnectOnceTaken()
{
    if (!disconnectWhenTaken_ || unacknowledged_ > 0)
        return;
    disconnectWhenTaken_ = false;
    mosquitto_disconnect(client_);
    watchSocket();
}

void MqttConnection::onConnect(int code)
{
    if (code == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || (code == 1 && !version311_)) {
        // A broker of MQTT 3.1.1 only: once more in its tongue, at once.
        version311_ = true;
        quietOnce_ = true;
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        backOff_ = std::chrono::seconds(1);
        return;
    }
    if (code != 0) {
        if (!lostSaid_)
            say("MQTT: the broker refused the connection: "
                + std::string(version311_ ? mosquitto_connack_string(code) : mosquitto_reason_string(code)));
        lostSaid_ = true;
        return;
    }
    connected_ = true;
    unacknowledged_ = 0; // what was in flight went with the last connection
    connectedAt_ = std::chrono::steady_clock::now();
    lostSaid_ = false;
    tlsError_.clear();
    backOff_ = std::chrono::seconds(1);
    say("MQTT: connected to " + settings_.host + ":" + std::to_string(settings_.port) + " as " + settings_.id);
    if (handlers_.connected)
        handlers_.connected();
}

void MqttConnection::onDisconnect(int code)
{
    const bool was = connected_;
    connected_ = false;
    if (stopping_ || std::exchange(quietOnce_, false))
        return;
    if (was && handlers_.lost)
        handlers_.lost();
    // Another client with our id: said once, then a long pause, so that
    // the two do not take the connection from each other for ever.
    const bool quick = was && std::chrono::steady_clock::now() - connectedAt_ < kShortLived;
    shortLived_ = quick ? shortLived_ + 1 : 0;
    if (code == MQTT_RC_SESSION_TAKEN_OVER || shortLived_ >= 2) {
        if (!takenOver_)
            say("MQTT: another client took the id " + settings_.id + "; trying again every "
                + std::to_string(kTakenOverPause.count() / 60) + " minutes (give each server an id of its own with --mqtt-id)");
        takenOver_ = true;
        lostSaid_ = true;
        return;
    }
    if (was && !quick)
        takenOver_ = false;
    // Once per outage, not once per try.
    if (code != 0 && !lostSaid_) {
        say(was ? std::string("MQTT: lost the broker; trying again every few seconds")
                : "MQTT: cannot reach " + printable(settings_.url) + " (" + whyNot(reason(code)) + "); trying again");
        lostSaid_ = true;
    }
}

void MqttConnection::onMessage(const mosquitto_message& message)
{
    if (!handlers_.received)
        return;
    Message m;
    m.topic = message.topic != nullptr ? message.topic : "";
    m.payload.assign(static_cast<const char*>(message.payload), static_cast<std::size_t>(std::max(message.payloadlen, 0)));
    m.retained = message.retain;
    handlers_.received(m);
}
