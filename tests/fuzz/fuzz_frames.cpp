// Bytes from a peer through the frame reader and the payload decoders: a
// session may be closed, but nothing may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>

#include "Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace Nexora::wire;
    // Feed in two pieces so that frames split across reads are covered.
    const size_t cut = size ? data[0] % (size + 1) : 0;
    FrameReader reader;
    reader.append(QByteArray(reinterpret_cast<const char *>(data), int(cut)));
    Frame frame;
    bool more = true;
    for (int round = 0; round < 2 && more; ++round) {
        if (round == 1)
            reader.append(QByteArray(reinterpret_cast<const char *>(data + cut), int(size - cut)));
        for (;;) {
            const FrameReader::Status s = reader.next(&frame);
            if (s == FrameReader::Broken) {
                more = false;
                break;
            }
            if (s == FrameReader::NeedMore)
                break;
            QList<Offer> offers;
            QList<Accepted> accepted;
            qint32 value = 0;
            decodeHello(frame.payload, &offers);
            decodeAccepted(frame.payload, &accepted);
            decodeInt(frame.payload, &value);
            // Whatever was read must survive a round trip through the encoder.
            const QByteArray again = encode(frame);
            FrameReader check;
            check.append(again);
            Frame back;
            if (check.next(&back) != FrameReader::Ready || back.payload != frame.payload)
                __builtin_trap();
        }
    }
    return 0;
}
