#pragma once
// A live preview of one stream for any number of viewers (SUB). Never lossless, and never holds the
// ring back: under the drop policy it sends from the ring while its viewers keep up (ZmqConsumer). Each
// viewer has its own queue: a viewer that cannot keep up loses the chunks its full queue
// cannot take, while the others get theirs (one stuck viewer must not starve the rest). ZeroMQ
// drops those without telling the sender; the viewer sees them as gaps in the chunks' stream
// offsets. What the socket itself refuses is counted as dropped (bytesDropped(), chunksDropped())
// and released. The socket is an XPUB so that the subscriptions are read and discarded.
// Threads as for ZmqConsumer.

#include "consumers/ZmqConsumer.h"

namespace varek {

class ZmqPublisher : public ZmqConsumer {
public:
    ZmqPublisher(ZmqSettings settings, StreamSource* receiver, std::ostream& log);
    ~ZmqPublisher() override;

    int consumerType() override;
    bool mayDrop() const override;
    static constexpr int CONSUMER_TYPE = 4;
};

}  // namespace varek
