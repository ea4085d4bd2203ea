#pragma once
// A ZeroMQ peer of the chunk consumers for tests: a PULL worker or a SUB viewer that collects every
// chunk with its header.

#include "consumers/ZmqChunkHeader.h"

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varek::test {

struct Chunk {
    varek::ZmqChunkHeader header;
    std::vector<std::byte> bytes;
};

// One receiving socket (PULL or SUB) on a thread of its own, connected to the consumer's endpoint,
// collecting every chunk; `pause` after each chunk makes it a slow reader, `prepare` sets the
// socket's options (CURVE keys and the like) before it connects.
class ChunkReader {
public:
    // How long a receive waits, so that finish() is seen.
    static constexpr int RECEIVE_WAIT_MS = 50;

    ChunkReader(zmq::context_t& context, zmq::socket_type type, const std::string& endpoint,
                std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                const std::function<void(zmq::socket_t&)>& prepare = {})
        : m_socket(context, type)
        , m_pause(pause)
    {
        if (prepare) {
            prepare(m_socket);
        }
        if (type == zmq::socket_type::sub) {
            m_socket.set(zmq::sockopt::subscribe, "");
            // A viewer that holds little: its queue and the kernel's fill after a few chunks.
            m_socket.set(zmq::sockopt::rcvhwm, 1);
            m_socket.set(zmq::sockopt::rcvbuf, 16384);
        }
        m_socket.set(zmq::sockopt::rcvtimeo, RECEIVE_WAIT_MS);
        m_socket.connect(endpoint);
        m_thread = std::thread([this] { read(); });
    }
    ~ChunkReader() { finish(); }

    void finish()
    {
        m_done = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    std::uint64_t bytes() const { return m_bytes.load(); }
    std::uint64_t chunkCount() const { return m_count.load(); }
    std::vector<Chunk> chunks()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_chunks;
    }
    bool malformed() const { return m_malformed.load(); }

private:
    void read()
    {
        while (!m_done) {
            std::vector<zmq::message_t> parts;
            zmq::message_t part;
            if (!m_socket.recv(part)) {
                continue;
            }
            parts.push_back(std::move(part));
            while (parts.back().more()) {
                zmq::message_t next;
                (void)m_socket.recv(next);
                parts.push_back(std::move(next));
            }
            take(parts);
            if (m_pause.count() > 0) {
                std::this_thread::sleep_for(m_pause);
            }
        }
    }
    void take(const std::vector<zmq::message_t>& parts)
    {
        const auto header = parts.size() == 2 ? varek::ZmqChunkHeader::decode({parts[0].data<std::byte>(), parts[0].size()})
                                              : std::nullopt;
        if (!header || header->length != parts[1].size()) {
            m_malformed = true;
            return;
        }
        std::lock_guard<std::mutex> lock(m_lock);
        const auto* begin = parts[1].data<std::byte>();
        m_chunks.push_back({*header, std::vector<std::byte>(begin, begin + parts[1].size())});
        m_bytes += parts[1].size();
        ++m_count;
    }

    zmq::socket_t m_socket;
    const std::chrono::milliseconds m_pause;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_malformed{false};
    std::atomic<std::uint64_t> m_bytes{0};
    std::atomic<std::uint64_t> m_count{0};
    std::mutex m_lock;
    std::vector<Chunk> m_chunks;
    std::thread m_thread;
};

}  // namespace varek::test
