/*
 * Tests the Companion through real WebSocket clients: control grants, takeover of the single
 * writer, failsafe reports to a MockGamepad, disconnecting everyone, pairing codes, and a failed
 * start. The fixture runs serve_forever on its own io_context and thread. The test thread drives
 * blocking Beast clients on a separate client_io and reads companion state through on_loop, which
 * runs each query on the loop thread. Failsafe reports are counted by comparing pad snapshots with
 * FAILSAFE_STICKS. Close codes and reasons are read after draining each client until its socket
 * errors.
 */
#include "server/companion.hpp"
#include "server/control_link.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

namespace drovix::server {
namespace {

namespace ip = boost::asio::ip;
using gamepad::MockGamepad;
using gamepad::Sticks;
using Client = websocket::stream<ip::tcp::socket>;

// The tests count pad reports equal to this value as failsafe reports. A failed start also leaves
// it as the pad's last value.
const Sticks FAILSAFE_STICKS{0.0, -1.0, 0.0, 0.0};
const std::string TOKEN = "abcdefghijklmnopqrstuv";

// A companion on free loopback ports, its event loop on a thread of its own, driven by real
// WebSocket clients. The pad writer runs at 1 Hz so that the reports the test counts come
// from the control path, not the cadence.
class CompanionFixture : public ::testing::Test {
protected:
    // WebSocket and UDP ports of 0 pick free ports, the HTTP server is off, and the pad writer
    // runs at 1 Hz.
    void SetUp() override {
        CompanionOptions o;
        o.ws_port = 0;
        o.udp_addr = std::make_pair(std::string("127.0.0.1"), 0);
        o.http_port = std::nullopt;
        o.pad_hz = 1.0;
        o.verbose = false;
        o.pair_token = TOKEN;
        o.secrets_may_be_written = [] { return false; };
        companion = std::make_unique<Companion>(pad, loop, o);
        // The completion handler fulfils served when serve_forever ends, whether it returns or
        // throws. TearDown waits on this.
        asio::co_spawn(loop, companion->serve_forever(), [this](std::exception_ptr) { served.set_value(); });
        thread = std::thread([this] { loop.run(); });
        // ws_port() is read on the loop thread, because the companion lives there.
        port = on_loop([this] { return companion->ws_port(); });
    }

    void TearDown() override {
        companion->request_shutdown();
        EXPECT_EQ(served.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        thread.join();
    }

    template <class F>
    std::invoke_result_t<F> on_loop(F f) {
        // The task lives on this stack frame and the posted lambda captures it by reference. That
        // is sound only because get() blocks until the task has run. Calling on_loop from the
        // loop's own single thread would therefore never return.
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(loop, [&task] { task(); });
        return result.get();
    }

    std::unique_ptr<Client> connect(const std::string& target) {
        auto ws = std::make_unique<Client>(client_io);
        ws->next_layer().connect({ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        ws->handshake("127.0.0.1", target);
        return ws;
    }

    static std::string next_control(Client& ws) {
        // Skips telemetry (no "type") until the next typed message.
        for (;;) {
            beast::flat_buffer buffer;
            ws.read(buffer);
            std::string text = beast::buffers_to_string(buffer.data());
            // A check for the quoted key "type" in the raw text is enough to tell typed messages
            // from telemetry.
            if (text.find("\"type\"") != std::string::npos) return text;
        }
    }

    std::size_t failsafe_reports() const {
        std::size_t n = 0;
        for (const auto& s : pad.snapshot()) n += s == FAILSAFE_STICKS;
        return n;
    }

    template <class Pred>
    static bool eventually(Pred pred) {
        // Polls every 2 ms and gives up after 5 seconds.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    MockGamepad pad;
    asio::io_context loop{1};
    asio::io_context client_io;
    std::unique_ptr<Companion> companion;
    std::promise<void> served;
    std::thread thread;
    int port = 0;
};

TEST_F(CompanionFixture, TakeoverFailsafesOnceAndClosesTheOldWriterWith4001) {
    // Each client first receives a hello and then a control message. The input frame must arm the
    // state before the takeover is measured.
    auto first = connect("/?token=" + TOKEN);
    EXPECT_EQ(next_control(*first).substr(0, 30), R"({"type": "hello", "id": "c1", )");
    EXPECT_EQ(next_control(*first), R"({"type": "control", "granted": true})");
    first->text(true);
    first->write(asio::buffer(std::string(R"({"t": 0.0, "a": [1, 2, 1]})")));
    ASSERT_TRUE(eventually([&] { return on_loop([&] { return companion->arbiter().status().state.armed(); }); }));

    const auto before = failsafe_reports();
    // The second client presents the same token and takes control. The first client then receives
    // the refusal, and its drained close frame carries CLOSE_CONTROL_TAKEOVER.
    auto second = connect("/?token=" + TOKEN);
    next_control(*second);
    EXPECT_EQ(next_control(*second), R"({"type": "control", "granted": true})");
    EXPECT_EQ(failsafe_reports(), before + 1) << "exactly one failsafe report at the handover";
    EXPECT_EQ(pad.last_buttons(), 0u) << "the handover report releases every button";

    EXPECT_EQ(next_control(*first), R"({"type": "control", "granted": false, "reason": "control taken over by another client"})");
    // Reading until an error consumes any frames still queued, so that reason() holds the close
    // frame the server sent.
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!ec) first->read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(first->reason().code, CLOSE_CONTROL_TAKEOVER);
    const auto& why = first->reason().reason;
    EXPECT_EQ(std::string(why.data(), why.size()), CLOSE_TAKEOVER_REASON);
    // Client ids follow connection order, so the second client is "c2".
    EXPECT_EQ(on_loop([&] { return companion->arbiter().writer(); }), "c2");
    const auto status = on_loop([&] { return companion->status(); });
    EXPECT_EQ(status["last_eviction"], "c1 evicted by c2: control taken over by another client");
}

TEST_F(CompanionFixture, WriterDroppingItsLinkReleasesThePadAtOnce) {
    auto writer = connect("/?token=" + TOKEN);
    next_control(*writer);
    next_control(*writer);
    writer->text(true);
    writer->write(asio::buffer(std::string(R"({"t": 0.0, "a": [1]})")));
    ASSERT_TRUE(eventually([&] { return on_loop([&] { return companion->arbiter().status().state.armed(); }); }));
    const auto before = failsafe_reports();
    // A reset without any close frame.
    writer->next_layer().set_option(asio::socket_base::linger(true, 0));
    writer->next_layer().close();
    ASSERT_TRUE(eventually([&] { return !on_loop([&] { return companion->arbiter().writer(); }); }));
    EXPECT_EQ(failsafe_reports(), before + 1);
}

TEST_F(CompanionFixture, DisconnectAllDropsEveryoneWith4002) {
    auto writer = connect("/?token=" + TOKEN);
    auto watcher = connect("/?role=watch");
    auto refused = connect("/?token=wrong-token-of-right-shape");
    // The first read on each client takes its hello. The refused client's second message carries
    // the bad_token cause.
    for (auto* c : {writer.get(), watcher.get(), refused.get()}) next_control(*c);
    next_control(*writer);
    next_control(*watcher);
    EXPECT_NE(next_control(*refused).find(R"("cause": "bad_token")"), std::string::npos);

    const auto status = on_loop([&] { return companion->status(); });
    EXPECT_EQ(status["link_state"], "controlling");
    EXPECT_EQ(status["refusals"]["bad_token"], 1);
    // "watchers" counts both clients that cannot control: the watch-role client and the refused
    // one, which is third in clients_detail.
    EXPECT_EQ(status["watchers"], 2);
    EXPECT_EQ(status["clients_detail"][2]["can_control"], false);

    // All three clients are dropped and the writer is cleared. Each client then gets a refusal
    // followed by CLOSE_UNPAIRED.
    EXPECT_EQ(on_loop([&] { return companion->disconnect_all(); }), 3u);
    EXPECT_FALSE(on_loop([&] { return companion->arbiter().writer(); }));
    for (auto* c : {writer.get(), watcher.get(), refused.get()}) {
        EXPECT_EQ(next_control(*c),
                  R"({"type": "control", "granted": false, "reason": "disconnected from the companion window -- pair again to fly"})");
        beast::flat_buffer buffer;
        beast::error_code ec;
        while (!ec) c->read(buffer, ec);
        EXPECT_EQ(c->reason().code, CLOSE_UNPAIRED);
    }
}

TEST_F(CompanionFixture, CodeRedemptionHandsOverTheTokenOnce) {
    const auto code = on_loop([&] { return companion->pair_code(); });
    ASSERT_TRUE(code);
    // The code is offered with a dash after the third digit. The first redemption returns the pair
    // token in the grant.
    auto phone = connect("/?code=" + code->digits.substr(0, 3) + "-" + code->digits.substr(3));
    next_control(*phone);
    EXPECT_EQ(next_control(*phone), R"({"type": "control", "granted": true, "token": ")" + TOKEN + "\"}");
    // Redeeming the same digits again, this time without the dash, is refused with bad_code, and
    // the companion issues a new code.
    auto again = connect("/?code=" + code->digits);
    next_control(*again);
    EXPECT_NE(next_control(*again).find(R"("cause": "bad_code")"), std::string::npos);
    const auto fresh = on_loop([&] { return companion->pair_code(); });
    EXPECT_NE(fresh->digits, code->digits) << "a spent code is replaced";
}

TEST(CompanionLifecycle, BusyPortUndoesTheStartAndParksThePad) {
    asio::io_context loop;
    // An acceptor on all interfaces holds a kernel-chosen port, so the companion's start is sure
    // to find it busy.
    ip::tcp::acceptor holder(loop, {ip::make_address("0.0.0.0"), 0});
    const int busy = holder.local_endpoint().port();
    MockGamepad pad;
    CompanionOptions o;
    o.ws_port = busy;
    o.udp_addr = std::make_pair(std::string("127.0.0.1"), 0);
    o.verbose = false;
    Companion companion(pad, loop, o);
    try {
        companion.start();
        FAIL() << "the port is taken";
    } catch (const PortInUse& e) {
        EXPECT_EQ(e.port(), busy);
        EXPECT_NE(std::string(e.what()).find("so the phone control link cannot start"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("start with --ws-port <number>"), std::string::npos);
    }
    // After the failed start the pad writer is stopped, the pad was last sent FAILSAFE_STICKS, and
    // no UDP port remains open.
    EXPECT_FALSE(companion.pad().running());
    EXPECT_EQ(pad.last(), FAILSAFE_STICKS);
    EXPECT_FALSE(companion.udp_port()) << "the telemetry socket was closed again";
}

}  // namespace
}  // namespace drovix::server
