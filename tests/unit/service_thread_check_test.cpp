// The pipeline check counts the threads a run will start, as it counts its descriptors and its
// memory: under a process limit that leaves too few, the pipeline is refused with
// RESOURCE_EXHAUSTED before anything is built, instead of a run that fails (or a messaging library
// that aborts) when its threads are not to be had.

#include "tests/FreePort.h"
#include "service/PipelineCheck.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace varek::service {
namespace {

namespace fs = std::filesystem;

// The reserve the tests keep for the service, and the threads a pipeline may have beside it.
constexpr std::uint64_t RESERVE = 10;
constexpr std::uint64_t ROOM = 20;

std::uint64_t threadsNow()
{
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        if (key == "Threads:") {
            std::uint64_t count = 0;
            status >> count;
            return count;
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

enum class Kind { udp, zmq, kafka };

// `streams` UDP streams of a 1 MiB ring, each with `consumers` consumers of the kind.
vorqid::v1::ExtendedPipelineConfig pipeline(int streams, int consumers, Kind kind)
{
    vorqid::v1::ExtendedPipelineConfig config;
    for (int i = 0; i < streams; ++i) {
        vorqid::v1::ExtendedStream* stream = config.add_streams();
        stream->mutable_receiver()->mutable_xgbe_address()->set_host("127.0.0.1");
        stream->mutable_receiver()->mutable_xgbe_address()->set_port(freeUdpPort());
        stream->mutable_receiver()->set_buffer_size(1);
        for (int k = 0; k < consumers; ++k) {
            vorqid::v1::ExtendedConsumer* consumer = stream->add_consumers();
            switch (kind) {
            case Kind::udp:
                consumer->mutable_udp_address()->set_host("127.0.0.1");
                consumer->mutable_udp_address()->set_port(9);
                break;
            case Kind::zmq:
                consumer->mutable_zmq_push()->set_endpoint("tcp://127.0.0.1:" + std::to_string(freeUdpPort()));
                break;
            case Kind::kafka:
                consumer->mutable_kafka()->set_topic("t");
                break;
            }
        }
    }
    return config;
}

// Holds the process's RLIMIT_NPROC at its threads now plus `room` for a test, and puts it back.
// Root is not held to the limit by the kernel, but the check reads it all the same; for another
// user nothing here starts a thread while the limit is low.
class ThreadLimit {
public:
    explicit ThreadLimit(std::uint64_t room)
    {
        ::getrlimit(RLIMIT_NPROC, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = threadsNow() + room;
        m_set = ::setrlimit(RLIMIT_NPROC, &lowered) == 0;
    }
    ~ThreadLimit() { ::setrlimit(RLIMIT_NPROC, &m_saved); }
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;

    bool set() const { return m_set; }

private:
    rlimit m_saved{};
    bool m_set = false;
};

struct ThreadCase {
    std::string what;
    int streams;
    int consumers;
    Kind kind;
    std::uint64_t threads;
    bool fits;
};

TEST(ServiceThreadCheck, CountsTheThreadsOfARunAgainstTheLimit)
{
    // ROOM threads beside the reserve: a receiver and each consumer take one, a Kafka consumer its
    // producer's beside, a ZeroMQ consumer (of the daemon's one context) only its own.
    const std::vector<ThreadCase> cases = {
        {"one stream, eight consumers", 1, 8, Kind::udp, 9, true},
        {"twenty bare streams, right at the limit", 20, 0, Kind::udp, 20, true},
        {"twenty-one bare streams", 21, 0, Kind::udp, 21, false},
        {"three streams of eight consumers", 3, 8, Kind::udp, 27, false},
        {"two streams of eight ZeroMQ consumers", 2, 8, Kind::zmq, 18, true},
        {"one stream, three Kafka consumers", 1, 3, Kind::kafka, 25, false},
    };
    CheckPolicy policy;
    policy.threadReserve = RESERVE;
    for (const ThreadCase& c : cases) {
        SCOPED_TRACE(c.what);
        const vorqid::v1::ExtendedPipelineConfig config = pipeline(c.streams, c.consumers, c.kind);
        EXPECT_EQ(threadsNeeded(config), c.threads);
        const ThreadLimit limit(RESERVE + ROOM);
        ASSERT_TRUE(limit.set());
        const varek::Status room = checkThreads(config, policy);
        const std::string why = room.message();
        EXPECT_EQ(room.ok(), c.fits) << why;
        EXPECT_EQ(room.code(), c.fits ? varek::StatusCode::ok : varek::StatusCode::resourceExhausted);
        if (!c.fits) {
            EXPECT_NE(why.find(std::to_string(c.threads) + " threads, but "), std::string::npos) << why;
            EXPECT_NE(why.find("RLIMIT_NPROC"), std::string::npos) << why;
        }
    }
}

// The whole check refuses such a pipeline as a lack of resources (the same pipeline may pass
// once threads are freed), and passes it with room enough.
TEST(ServiceThreadCheck, ThePipelineCheckRefusesWhatHasNoThreads)
{
    const fs::path root = fs::temp_directory_path();
    CheckPolicy policy;
    policy.threadReserve = RESERVE;
    const vorqid::v1::ExtendedPipelineConfig config = pipeline(3, 8, Kind::udp);
    {
        const ThreadLimit limit(RESERVE + ROOM);
        ASSERT_TRUE(limit.set());
        const varek::Status refused = checkPipeline(config, root, policy);
        EXPECT_EQ(refused.code(), varek::StatusCode::resourceExhausted) << refused.message();
        EXPECT_NE(refused.message().find("streams: 3 streams need 27 threads"), std::string::npos)
            << refused.message();
    }
    const ThreadLimit roomy(RESERVE + 2 * ROOM);
    ASSERT_TRUE(roomy.set());
    const varek::Status passed = checkPipeline(config, root, policy);
    EXPECT_TRUE(passed.ok()) << passed.message();
}

}  // namespace
}  // namespace varek::service
