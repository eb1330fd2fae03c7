// The simulator's model of the world around the protocol cores: the frames the
// applications handed over (the ground truth every check compares against), the
// stores of each end as committed states, and the broker's sessions and queues.
#ifndef COOPKIT_BRIDGE_SIM_MODEL_H_
#define COOPKIT_BRIDGE_SIM_MODEL_H_

#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge/proto/receiver.h"
#include "bridge/proto/sender.h"

namespace coopkit_bridge {
namespace sim {

// splitmix64: small, fast and the same on every platform.
class CRng {
  public:
    explicit CRng(uint64_t un64Seed) : m_un64State(un64Seed) {}
    uint64_t Next() {
        uint64_t z = (m_un64State += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    uint64_t Below(uint64_t un64N) { return un64N == 0 ? 0 : Next() % un64N; }
    int64_t Between(int64_t n64Low, int64_t n64High) {
        return n64Low + static_cast<int64_t>(Below(static_cast<uint64_t>(n64High - n64Low + 1)));
    }
    bool Chance(uint32_t un32PerMillion) { return Below(1000000) < un32PerMillion; }

  private:
    uint64_t m_un64State;
};

// A frame handed over by an application, as the truth knows it.
struct STFrame_ {
    int nSrc = 0, nDst = 0;
    uint32_t un32Target = 0;
    uint64_t un64Inc = 0, un64Seq = 0, un64Bytes = 0;
    bool bAtReceiver = false;    // some committed state of the receiver accepted it
    bool bGivenUp = false;       // its sender gave it up (counted there)
    bool bLostSender = false;    // its sender's store rolled back past it before a receipt
    bool bLostReceiver = false;  // its receiver's store rolled back past it
};

using TStreamKey = std::tuple<std::string, uint64_t, uint32_t>;

// The bridge's receiving store: stream rows, source rows, the inbox and what the
// application got (the log is part of the store, as rows of a database sink are).
struct STInRow_ {
    TStreamKey stKey;
    uint64_t un64Seq = 0, un64FrameId = 0;
};
struct STRecvStore_ {
    std::map<TStreamKey, STProtoStreamRow_> mapStreams;
    std::map<std::string, uint64_t> mapSources;
    std::map<int64_t, STInRow_> mapInbox;
    int64_t n64NextId = 1;
    std::map<TStreamKey, std::vector<std::pair<uint64_t, uint64_t>>> mapDelivered;  // (seq, frame)
};

struct STOutRow_ {
    STProtoHeld_ stHeld;
    uint64_t un64FrameId = 0;
};
struct STSendStore_ {
    uint64_t un64LastInc = 0;
    int64_t n64NextRow = 1;
    std::map<int64_t, STOutRow_> mapRows;
};

// A message on the broker.
struct STMsg_ {
    bool bReceipt = false;
    std::string strFrom;  // the publishing client's claimed device
    int nTo = -1;         // the device subscribed to it
    uint32_t un32Target = 0;
    STProtoData_ stData;
    uint64_t un64FrameId = 0;  // 0: forged
    uint64_t un64Bytes = 0;
    std::vector<STReceiptStream_> vecLines;
    bool bHello = false;
    uint64_t un64Session = 0;
    uint32_t un32MaxPacket = 0;
    bool bFaultCopy = false;  // a duplicate the broker made
    int64_t n64VisibleUs = 0;
};
using TTopic = std::tuple<std::string, bool, uint32_t>;  // (from, receipt, target)

struct STSession_ {
    std::map<TTopic, std::deque<STMsg_>> mapQueues;
    std::map<TTopic, int64_t> mapLastVisible;
    size_t unCount = 0;
};

}  // namespace sim
}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_SIM_MODEL_H_
