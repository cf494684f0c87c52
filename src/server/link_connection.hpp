#pragma once
// One WebSocket connection of the control link, over whatever stream carried it (a LAN
// TCP socket, or a tunnel the cable transport dialled). Sends go through the connection's
// own queue and writer so that any number of senders on the loop never overlap a write;
// a peer that stops reading fills the queue and is then dropped instead of growing memory.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace drovix::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Message = std::shared_ptr<const std::string>;

// A control packet is under 200 bytes; anything this large is not one.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 64 * 1024;
// About four seconds of 30 Hz telemetry queued beyond what the socket buffer holds.
inline constexpr std::size_t MAX_QUEUED_MESSAGES = 128;

class LinkConnection {
public:
    virtual ~LinkConnection() = default;
    // Queues a text message. False when the connection is gone or its queue is full (a
    // peer that stopped reading); a connection already closing drops it and answers true,
    // so that its close frame still goes out.
    virtual bool send(Message text) = 0;
    // Queues a close frame behind the pending messages.
    virtual void close(std::uint16_t code, std::string reason) = 0;
    // Drops the transport at once; pending reads and writes end.
    virtual void abort() = 0;
    // Reads one whole message into buffer.
    virtual asio::awaitable<beast::error_code> read(beast::flat_buffer& buffer) = 0;
    virtual bool is_open() const = 0;

    // The request target ("/?role=watch&token=..."), the peer label, and whether the
    // connection came down the cable: only the cable transport can set that.
    std::string target;
    std::string peer = "?";
    bool wired = false;
};

template <class Stream>
class WsConnection final : public LinkConnection,
                           public std::enable_shared_from_this<WsConnection<Stream>> {
public:
    explicit WsConnection(Stream&& stream) : ws_(std::move(stream)) {
        ws_.read_message_max(MAX_MESSAGE_BYTES);
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(10);
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;  // a dead link is the arbiter's staleness to handle
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            res.set(beast::http::field::server, "drovix-companion");
        }));
    }

    // Reads the upgrade request and completes the server side of the opening handshake.
    asio::awaitable<beast::error_code> accept() {
        beast::flat_buffer buffer;
        beast::http::request_parser<beast::http::empty_body> parser;
        parser.header_limit(8 * 1024);
        auto [ec, n] = co_await beast::http::async_read(ws_.next_layer(), buffer, parser,
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
        auto request = parser.release();
        if (!websocket::is_upgrade(request)) co_return websocket::error::no_connection_upgrade;
        target = std::string(request.target());
        auto [aec] = co_await ws_.async_accept(request, asio::as_tuple(asio::use_awaitable));
        if (!aec) open_ = true;
        co_return aec;
    }

    bool send(Message text) override {
        if (!open_ || queue_.size() >= MAX_QUEUED_MESSAGES) return false;
        if (closing_) return true;
        queue_.push_back({std::move(text), 0, {}});
        kick();
        return true;
    }

    void close(std::uint16_t code, std::string reason) override {
        if (!open_ || closing_) return;
        closing_ = true;
        queue_.push_back({nullptr, code, std::move(reason)});
        kick();
    }

    void abort() override {
        open_ = false;
        queue_.clear();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }

    asio::awaitable<beast::error_code> read(beast::flat_buffer& buffer) override {
        auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) open_ = false;
        co_return ec;
    }

    bool is_open() const override { return open_; }

private:
    struct Item {
        Message text;  // null for a close
        std::uint16_t close_code;
        std::string close_reason;
    };

    void kick() {
        if (writing_) return;
        writing_ = true;
        asio::co_spawn(ws_.get_executor(), [self = this->shared_from_this()]() { return self->drain(); },
                       asio::detached);
    }

    asio::awaitable<void> drain() {
        while (!queue_.empty()) {
            Item item = std::move(queue_.front());
            queue_.pop_front();
            if (item.text) {
                ws_.text(true);
                auto [ec, n] = co_await ws_.async_write(asio::buffer(*item.text),
                                                        asio::as_tuple(asio::use_awaitable));
                if (ec) {
                    open_ = false;
                    queue_.clear();
                }
            } else {
                websocket::close_reason reason(static_cast<websocket::close_code>(item.close_code), item.close_reason);
                auto [ec] = co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
                (void)ec;  // the receive loop notices the end either way
                queue_.clear();
            }
        }
        writing_ = false;
    }

    websocket::stream<Stream> ws_;
    std::deque<Item> queue_;
    bool writing_ = false;
    bool closing_ = false;
    bool open_ = false;
};

}  // namespace drovix::server
