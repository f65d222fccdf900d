/*
 * Wraps a libmosquitto client whose network thread runs beside the test. Callbacks on that thread
 * store messages and acknowledged ids under mutex_ and then signal arrived_; the test's calls wait
 * on that same condition. Publishing and subscribing use QoS 1, so each has an acknowledgement to
 * wait for. Messages stay stored until clear(), so one that came before waitFor() was called is
 * still found.
 */
#include "mqtt_client.h"

#include <mosquitto.h>

#include <optional>
#include <thread>

namespace {

// The library frees the message after the callback, so topic and payload are copied here. The
// payload is taken by its length, as it has no terminating zero to rely on and may hold zero
// bytes.
void onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    static_cast<MqttClient*>(self)->received(MqttClient::Message{
        message->topic, std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)),
        message->retain});
}

void onPublish(mosquitto*, void* self, int mid)
{
    static_cast<MqttClient*>(self)->acknowledged(mid);
}

// Subscribe and publish ids come from one counter of the client, so both kinds can share a single
// set.
void onSubscribe(mosquitto*, void* self, int mid, int, const int*)
{
    static_cast<MqttClient*>(self)->acknowledged(mid);
}

} // namespace

MqttClient::MqttClient(int port, const std::string& id, const std::optional<std::pair<std::string, std::string>>& login)
{
    mosquitto_lib_init();
    // Asks for a clean session, so the broker keeps no subscriptions from an earlier client of
    // this id. The last argument comes back to the callbacks as self.
    client_ = mosquitto_new(id.c_str(), true, this);
    if (client_ == nullptr)
        return;
    if (login)
        mosquitto_username_pw_set(client_, login->first.c_str(), login->second.c_str());
    // The callbacks are set before the network thread starts, so that no early message or
    // acknowledgement is missed.
    mosquitto_message_callback_set(client_, onMessage);
    mosquitto_publish_callback_set(client_, onPublish);
    mosquitto_subscribe_callback_set(client_, onSubscribe);
    connected_ = mosquitto_connect(client_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS
                 && mosquitto_loop_start(client_) == MOSQ_ERR_SUCCESS;
}

MqttClient::~MqttClient()
{
    if (client_ != nullptr) {
        // Disconnecting ends the network thread by itself; forcing it
        // cancels the thread wherever it is, and a message it was reading
        // is then leaked.
        mosquitto_disconnect(client_);
        // Waits for the network thread to end. Only then can the client be destroyed, since a
        // callback could otherwise still use it and this object.
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }
    mosquitto_lib_cleanup();
}

bool MqttClient::subscribe(const std::string& pattern)
{
    int mid = 0;
    return mosquitto_subscribe(client_, &mid, pattern.c_str(), 1) == MOSQ_ERR_SUCCESS && waitForAck(mid);
}

// Keeps the id rather than just waking a waiter, because the acknowledgement can come before the
// caller reaches waitForAck().
void MqttClient::acknowledged(int mid)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        acknowledged_.insert(mid);
    }
    arrived_.notify_all();
}

bool MqttClient::waitForAck(int mid)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the first wait, so an id already stored returns at once.
    return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return acknowledged_.count(mid) != 0; });
}

bool MqttClient::publish(const std::string& topic, const std::string& payload, bool retain)
{
    // Once the broker has it (its PUBACK): a retained message is then kept
    // for whoever subscribes next.
    int mid = 0;
    return mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain)
               == MOSQ_ERR_SUCCESS
           && waitForAck(mid);
}

void MqttClient::received(const Message& message)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message);
    }
    arrived_.notify_all();
}

// Goes through the stored messages from the oldest on at each wake, so the earliest match wins,
// and a second call finds the same one until clear(). matches runs with mutex_ held: it must not
// call messages() or clear(), which lock it again.
std::optional<MqttClient::Message> MqttClient::waitFor(const std::function<bool(const Message&)>& matches,
                                                       std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Message> found;
    arrived_.wait_for(lock, limit, [&] {
        for (const Message& message : messages_) {
            if (matches(message)) {
                found = message;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Returns a copy, which the network thread cannot change while the test reads it.
std::vector<MqttClient::Message> MqttClient::messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

void MqttClient::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Acknowledged ids are kept, so a publish waiting on another thread is not disturbed.
    messages_.clear();
}
