#include "mqtt/mqtt_connection.h"

#include "cmdline/messages.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <sys/epoll.h>

namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr int kQos = 1;
constexpr std::chrono::seconds kLongestBackOff{30};
constexpr std::chrono::seconds kLastWordsBound{2};

MqttConnection& connectionOf(void* self)
{
    return *static_cast<MqttConnection*>(self);
}

void onConnectCallback(mosquitto*, void* self, int code)
{
    connectionOf(self).onConnect(code);
}

void onDisconnectCallback(mosquitto*, void* self, int code)
{
    connectionOf(self).onDisconnect(code);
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
    mosquitto_connect_callback_set(client_, onConnectCallback);
    mosquitto_disconnect_callback_set(client_, onDisconnectCallback);
    mosquitto_message_callback_set(client_, onMessageCallback);
    // The broker says offline for us when we vanish; retained, so that a
    // client joining later knows too.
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
    if (stopping_)
        return;
    const int result = tried_ ? mosquitto_reconnect_async(client_)
                              : mosquitto_connect_async(client_, settings_.host.c_str(), settings_.port, kKeepAliveSeconds);
    tried_ = true;
    if (result != MOSQ_ERR_SUCCESS) {
        if (!lostSaid_)
            say("MQTT: cannot reach " + settings_.host + ":" + std::to_string(settings_.port) + " (" + reason(result)
                + "); trying again");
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
    retry_ = loop_.after(backOff_, [this] {
        retry_.reset();
        connect();
    });
    backOff_ = std::min(backOff_ * 2, kLongestBackOff);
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
        socket_ = loop_.watch(fd, events, [this](std::uint32_t revents) {
            int result = MOSQ_ERR_SUCCESS;
            if ((revents & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0)
                result = mosquitto_loop_read(client_, 1);
            if (result == MOSQ_ERR_SUCCESS && (revents & EPOLLOUT) != 0 && mosquitto_socket(client_) >= 0)
                result = mosquitto_loop_write(client_, 1);
            handle(result);
        });
        return;
    }
    socket_.setEvents(events);
}

void MqttConnection::handle(int result)
{
    // On an error the library has closed the socket and said so through
    // onDisconnect; watching what it has now tries again later.
    (void)result;
    watchSocket();
}

void MqttConnection::publish(const std::string& topic, const std::string& payload, bool retain)
{
    if (!connected_)
        return;
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQos, retain);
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
    // Queued before the disconnect, so it goes out first.
    publish(topic, payload, true);
    stopping_ = true;
    stopped_ = std::move(done);
    mosquitto_disconnect(client_);
    stopBound_ = loop_.after(kLastWordsBound, [this] {
        if (auto finish = std::exchange(stopped_, nullptr))
            finish();
    });
    watchSocket();
}

void MqttConnection::onConnect(int code)
{
    if (code != 0) {
        if (!lostSaid_)
            say("MQTT: the broker refused the connection: " + std::string(mosquitto_connack_string(code)));
        lostSaid_ = true;
        return;
    }
    connected_ = true;
    lostSaid_ = false;
    backOff_ = std::chrono::seconds(1);
    say("MQTT: connected to " + settings_.host + ":" + std::to_string(settings_.port) + " as " + settings_.id);
    if (handlers_.connected)
        handlers_.connected();
}

void MqttConnection::onDisconnect(int code)
{
    connected_ = false;
    // Once per outage, not once per try.
    if (code != 0 && !lostSaid_ && !stopping_) {
        say("MQTT: lost the broker; trying again every few seconds");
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
