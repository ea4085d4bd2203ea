#pragma once
// Spreads one stream over a pool of workers: a PUSH socket hands each chunk to one connected
// worker (PULL). Lossless: a chunk leaves the ring only once ZeroMQ has taken it, so workers that
// fall behind (the high-water mark) or are all away hold the ring until its full rule applies.
// Threads as for ZmqConsumer.

#include "consumers/ZmqConsumer.h"

namespace varek {

class ZmqPusher : public ZmqConsumer {
public:
    ZmqPusher(ZmqSettings settings, StreamSource* receiver, std::ostream& log);
    ~ZmqPusher() override;

    int consumerType() override;
    static constexpr int CONSUMER_TYPE = 3;
};

}  // namespace varek
