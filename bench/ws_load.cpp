// ws_load: drives a running companion (started with --no-pair-token) over loopback and
// reads the server's own CPU time and memory from /proc, to reproduce the control-packet,
// fan-out and idle measurements against the real service.
//   ws_load PID PORT flood N        one writer sends N packets as fast as it can
//   ws_load PID PORT steady SECONDS one writer at the phone's 100 packets per second
//   ws_load PID PORT fanout K SECONDS   K watchers reading the 30 Hz HUD messages
//   ws_load PID PORT idle SECONDS   nothing connected
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Parsing starts two characters past the last ')', because the command name in parentheses may
// itself contain spaces or parentheses. Fields 14 and 15 are utime and stime in clock ticks,
// divided by _SC_CLK_TCK to give seconds.
double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3..13
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Returns the number after "VmRSS:" in /proc/PID/status. If no such line is read, for instance
// because the file could not be opened, it returns -1.
long rss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Connects over loopback and completes the WebSocket handshake to target. Nagle is turned off so
// each small frame is sent at once instead of being batched with the next.
std::unique_ptr<websocket::stream<tcp::socket>> open(asio::io_context& io, int port, const std::string& target) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws->next_layer().set_option(tcp::no_delay(true));
    ws->handshake("127.0.0.1", target);
    return ws;
}

double settle(int pid) {
    // Waits until the server has worked off what it was sent.
    double last = cpu_seconds(pid);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double now = cpu_seconds(pid);
        // Less than 5 ms of server CPU in a 300 ms window counts as quiet. The quiet reading is
        // returned so that callers use it directly as a baseline or an end point.
        if (now - last < 0.005) return now;
        last = now;
    }
}

const std::string PACKET = R"({"t": 0.42, "y": 0.0, "p": -0.1, "r": 0.05, "a": [1, 0, 0, 0, 0]})";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: ws_load PID PORT flood N | steady S | fanout K S | idle S\n");
        return 2;
    }
    const int pid = std::atoi(argv[1]);
    const int port = std::atoi(argv[2]);
    const std::string mode = argv[3];
    asio::io_context io;

    if (mode == "flood" || mode == "steady") {
        auto ws = open(io, port, "/");
        // Frames go out as text, since the packet is JSON.
        ws->text(true);
        // The baseline is taken only after the server has gone quiet, so connection and handshake
        // work is not counted.
        const double start_cpu = settle(pid);
        const auto t0 = Clock::now();
        long sent = 0;
        if (mode == "flood") {
            const long n = std::atol(argv[4]);
            // Blocking writes go back to back. Work the server has not finished when the loop ends
            // is still counted by the settle call that follows.
            for (; sent < n; ++sent) ws->write(asio::buffer(PACKET));
        } else {
            const double seconds = std::atof(argv[4]);
            // The deadline advances 10 ms per packet from t0, so the average rate holds at 100 per
            // second even when one write runs late. Sending stops once the given seconds of wall
            // time have passed.
            auto next = t0;
            while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
                ws->write(asio::buffer(PACKET));
                ++sent;
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        }
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        // Settling again charges the server's trailing work to these packets.
        const double cpu = settle(pid) - start_cpu;
        // For example, 0.5 s of server CPU for 50,000 packets prints 10.00 us/packet. The core
        // percentage is server CPU divided by the wall time of sending.
        std::printf("%s: %ld packets in %.2f s (%.0f/s sent); server cpu %.3f s = %.2f us/packet, %.2f%% of a core over the send time\n",
                    mode.c_str(), sent, wall, sent / wall, cpu, cpu / sent * 1e6, cpu / wall * 100);
        return 0;
    }

    if (mode == "fanout") {
        const int k = std::atoi(argv[4]);
        const double seconds = std::atof(argv[5]);
        std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> watchers;
        for (int i = 0; i < k; ++i) watchers.push_back(open(io, port, "/?role=watch"));
        std::vector<long> received(k, 0);
        std::vector<beast::flat_buffer> buffers(k);
        bool running = true;
        // Each completion clears its buffer and issues the next read, so every watcher always has
        // one read outstanding. An error ends that watcher's chain, and its count stops growing.
        std::function<void(int)> read_one = [&](int i) {
            watchers[i]->async_read(buffers[i], [&, i](beast::error_code ec, std::size_t) {
                if (ec) return;
                buffers[i].consume(buffers[i].size());
                if (running) ++received[i];
                read_one(i);
            });
        };
        for (int i = 0; i < k; ++i) read_one(i);
        io.run_for(std::chrono::milliseconds(500));  // greetings and first messages
        // Counts are reset after the warm-up, so only messages from the timed window are counted.
        std::fill(received.begin(), received.end(), 0);
        const double c0 = cpu_seconds(pid);
        // The read handlers run on this thread inside run_for, which returns when the window ends.
        io.run_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
        const double cpu = cpu_seconds(pid) - c0;
        running = false;
        // least is the count of the slowest watcher, which shows whether any watcher fell behind
        // the rest.
        long total = 0, least = received[0];
        for (long r : received) total += r, least = std::min(least, r);
        // For example, 4 watchers receiving 1200 messages in total over 10 s print 30.0 messages/s
        // per watcher.
        std::printf("fanout %d: %.1f messages/s per watcher (fewest %ld in %.0f s); server %.2f%% of a core; rss %ld KiB\n",
                    k, total / static_cast<double>(k) / seconds, least, seconds, cpu / seconds * 100, rss_kib(pid));
        return 0;
    }

    if (mode == "idle") {
        // For example, 0.02 s of server CPU over 10 s prints 2.00 ms of CPU per second.
        const double seconds = std::atof(argv[4]);
        const double c0 = cpu_seconds(pid);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpu = cpu_seconds(pid) - c0;
        std::printf("idle: %.2f ms cpu per second; rss %ld KiB\n", cpu / seconds * 1000, rss_kib(pid));
        return 0;
    }
    // An unknown mode exits with 2, the same status as a usage error.
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
