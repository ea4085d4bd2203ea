// The stream through its handles, the only ways to its ring: what one reader takes the others
// still see, only the slowest reader's releases give space back to the producer, the stream names
// the reader that held it when it filled, and a stream without memory holds nothing.

#include "ring/ByteStream.h"
#include "ring/HeapMemory.h"
#include "ring/StreamProducer.h"
#include "ring/StreamReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varek {
namespace {

constexpr std::uint64_t SIZE = 4096;  // margin 512

struct Stream {
    Stream()
        : stream(std::make_unique<HeapMemory>(SIZE), 7)
        , producer(stream.producer())
    {
    }

    // Writes `bytes` at the write position and publishes them.
    void feed(const std::string& bytes)
    {
        const ByteRing::Writable space = producer.writable(bytes.size());
        ASSERT_EQ(space.size(), bytes.size());
        std::memcpy(space.first.data(), bytes.data(), space.first.size());
        std::memcpy(space.second.data(), bytes.data() + space.first.size(), space.second.size());
        ASSERT_EQ(producer.publish(bytes.size()), bytes.size());
    }

    ByteStream stream;
    StreamProducer producer;
};

std::string read(const StreamReader& reader)
{
    const std::span<char> span = reader.readable();
    return {span.data(), span.size()};
}

TEST(ByteStream, EveryReaderSeesEveryByteAndOnlyTheSlowestGivesSpaceBack)
{
    Stream s;
    std::optional<StreamReader> first = s.stream.addReader();
    std::optional<StreamReader> second = s.stream.addReader();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->index(), 0);
    EXPECT_EQ(second->index(), 1);
    EXPECT_EQ(s.stream.firstReader().index(), 0) << "the receiver's own reader is the first consumer's";

    s.feed("abcdef");
    EXPECT_EQ(read(*first), "abcdef");
    first->release(4);
    EXPECT_EQ(read(*first), "ef");
    EXPECT_EQ(read(*second), "abcdef") << "one reader's release took bytes from another";
    EXPECT_EQ(s.producer.takeReturned(), 0u) << "space the second reader still holds went back";

    second->release(6);
    EXPECT_EQ(s.producer.takeReturned(), 4u) << "the tail moved to the first reader's position";
    EXPECT_EQ(s.producer.takeReturned(), 0u) << "returned space is handed over once";
    first->release(2);
    EXPECT_EQ(s.producer.takeReturned(), 2u);
    EXPECT_FALSE(first->hasData());
    EXPECT_FALSE(second->hasData());
    EXPECT_EQ(s.stream.bytesReceived(), 6u);
    EXPECT_EQ(s.stream.id(), 7);
}

TEST(ByteStream, RefusesAReaderPastTheRingsLimit)
{
    Stream s;
    for (int r = 0; r < ByteRing::MAX_READERS; ++r) {
        const std::optional<StreamReader> reader = s.stream.addReader();
        ASSERT_TRUE(reader) << "reader " << r;
        EXPECT_EQ(reader->index(), r);
    }
    EXPECT_FALSE(s.stream.addReader());
}

// The reader at the tail when the ring fills is the one named, whichever index it has; a full is
// taken once.
TEST(ByteStream, NamesTheReaderThatHeldTheRingWhenItFilled)
{
    for (const int holder : {0, 1, 2}) {
        SCOPED_TRACE("holder " + std::to_string(holder));
        Stream s;
        std::vector<StreamReader> readers;
        for (int r = 0; r < 3; ++r) {
            readers.push_back(*s.stream.addReader());
        }
        EXPECT_EQ(s.stream.fullHolder(), ByteRing::NO_HOLDER);
        s.feed(std::string(SIZE / 2, 'x'));
        for (StreamReader& reader : readers) {
            if (reader.index() != holder) {
                reader.release(reader.readable().size());
            }
        }
        while (s.producer.publish(s.producer.margin()) != 0) {
        }
        EXPECT_TRUE(s.stream.full());
        EXPECT_EQ(s.stream.fullHolder(), holder);
        EXPECT_TRUE(s.stream.takeFullOccurred());
        EXPECT_FALSE(s.stream.takeFullOccurred());
        EXPECT_FALSE(s.stream.fullOccurred());
    }
}

TEST(ByteStream, WithoutMemoryHoldsNothing)
{
    ByteStream stream(nullptr, 3);
    EXPECT_EQ(stream.size(), 0u);
    EXPECT_EQ(stream.memory(), nullptr);
    const StreamReader reader = *stream.addReader();
    EXPECT_TRUE(reader.readable().empty());
    EXPECT_FALSE(reader.hasData());
    EXPECT_EQ(stream.producer().writable(100).size(), 0u);
    EXPECT_EQ(stream.fullPercentage(), 0u);
}

}  // namespace
}  // namespace varek
