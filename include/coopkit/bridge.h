// Fleet bridge: joins a device's hub to an MQTT 5 broker so that processes on
// different devices reach each other, with a durable outbox and inbox (SQLite).
//
// A frame a local client sends to a Route identifier is committed to the store,
// published as one QoS 1 message on "<prefix>/<own device>/<device>/<target>" and
// removed from the store once the receiving bridge confirms with a receipt that it
// committed it (sent again until then). A message arriving on
// "<prefix>/<sender>/<own device>/<id>" for an Open identifier is committed to the
// store, confirmed, and delivered through the hub, once and in order per stream; it
// waits in the store while its target is not connected (up to the time to live).
//
// Lives in libcoopkit_bridge.so, beside libcoopkit.so; it uses the hub only through
// the hub's public hooks.
#ifndef COOPKIT_BRIDGE_H_
#define COOPKIT_BRIDGE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "coopkit/export.h"
#include "coopkit/ipc.h"

namespace coopkit_bridge {

// A local identifier that stands for process un32Target on device strDevice.
struct STBridgeRoute_ {
    uint32_t un32Id;
    std::string strDevice;
    uint32_t un32Target;
};

// One broker of the list: host name or address, and port.
struct STBridgeBroker_ {
    std::string strHost;
    int nPort = 1883;
};

// Where the bridge starts in its broker list: at the first (and back to it whenever a
// connection is lost), or at a position drawn at random per bridge, which spreads a fleet
// over a cluster's nodes; either way it moves on in list order after a failure.
enum EBridgeChoose_ { BRIDGE_CHOOSE_ORDERED = 0, BRIDGE_CHOOSE_RANDOM = 1 };

// Durability of each commit (SQLite "synchronous" on a WAL database).
enum EBridgeSync_ { BRIDGE_SYNC_OFF = 0, BRIDGE_SYNC_NORMAL = 1, BRIDGE_SYNC_FULL = 2 };

// The configuration file, checked. Relative file names are already resolved
// against the directory of the configuration file.
struct STBridgeConfig_ {
    std::string strDevice;
    std::string strPrefix = "coopkit";
    std::string strHubAddr = "127.0.0.1";
    int nHubPort = 0;
    uint32_t un32HubId = 1;
    // The brokers in order of preference. A host that fills in only strBrokerHost and
    // nBrokerPort gets a list of that one broker; the configuration file sets both (the
    // first broker of the list is also strBrokerHost:nBrokerPort).
    std::vector<STBridgeBroker_> vecBrokers;
    std::string strBrokerHost;
    int nBrokerPort = 1883;
    int nChoose = BRIDGE_CHOOSE_ORDERED;
    int nKeepAlive = 30;
    int nReconnectMaxSec = 8;  // bound of the reconnection back-off
    int nHeartbeatSec = 10;    // seconds between two "$state" heartbeats
    std::string strStorePath;
    uint64_t un64MaxMessages = 100000;
    uint64_t un64MaxBytes = 67108864;
    int nSynchronous = BRIDGE_SYNC_NORMAL;
    uint32_t un32TtlSec = 86400;
    bool bTls = false;
    std::string strTlsCa, strTlsCert, strTlsKey;  // cert and key both empty or both set
    std::string strUser, strPasswordFile;         // both empty or both set
    uint32_t un32MaxPayload = 1048576;
    std::vector<STBridgeRoute_> vecRoutes;
    std::vector<uint32_t> vecOpen;
};

// Counts since Start (published and acknowledged count MQTT data messages sent and
// taken by the broker; stored counts messages committed to the store in both
// directions; refused counts outbound frames past the store limit and inbound
// messages turned away; outbox and inbox are the messages held now; receipts counts
// frames of ours a receiving bridge confirmed, awaiting those published and not yet
// confirmed, the oldest of them awaitingOldestSec old; rejected counts frames the
// broker refused; gaps counts numbering gaps left open past their time-out; corrupt
// counts stored rows set aside because their content no longer matched).
struct STBridgeStats_ {
    uint64_t un64Published = 0;
    uint64_t un64Acknowledged = 0;
    uint64_t un64Stored = 0;
    uint64_t un64Delivered = 0;
    uint64_t un64Refused = 0;
    uint64_t un64Duplicates = 0;
    uint64_t un64Expired = 0;
    uint64_t un64Outbox = 0;
    uint64_t un64Inbox = 0;
    uint64_t un64Receipts = 0;
    uint64_t un64Awaiting = 0;
    uint64_t un64AwaitingOldestSec = 0;
    uint64_t un64Rejected = 0;
    uint64_t un64Gaps = 0;
    uint64_t un64Corrupt = 0;
    std::string strBroker;   // "host:port" of the broker connected to now ("" when none)
    uint64_t un64Moves = 0;  // moves to another broker (or address) since Start
};

// Reads and checks the configuration file. False with a one-line message naming the
// element and attribute at fault.
COOPKIT_CXX bool BridgeLoadConfig(const std::string& strPath, STBridgeConfig_* pConfig,
                                  std::string* pstrError);
// The counts line: "stats published=N acknowledged=N stored=N delivered=N refused=N
// duplicates=N expired=N outbox=N inbox=N receipts=N awaiting=N oldest=Ns rejected=N
// gaps=N corrupt=N broker=HOST:PORT moves=N" (broker=- while no session stands).
COOPKIT_CXX std::string BridgeStatsLine(const STBridgeStats_& stStats);

// Logs in to the first broker as the bridge does (its user, password and TLS files),
// with a client of its own that sends no client identifier, and asks what that login
// may do; appends one warning line to *pvecWarnings when the broker lets it publish
// where this device is not the source, and one when the broker does not name its
// session by the user name. A broker that does ends the session of a running bridge of
// this device (which connects again). False with a message when the broker cannot be
// reached or refuses the login within nTimeoutMs.
COOPKIT_CXX bool BridgeProbeBroker(const STBridgeConfig_& stConfig, int nTimeoutMs,
                                   std::vector<std::string>* pvecWarnings, std::string* pstrError);

// Called with each status line of the bridge ("bridge DEVICE: ..."), on bridge threads.
typedef void (*PFN_BridgeStatus)(const char* lpszLine, void* pUser);

// A message from another device, handed to the host in its own process: no hub and no
// local wire between, so messages never run together whatever the pace.
struct STBridgeMessage_ {
    const char* lpszSrcDevice;  // the sending device
    uint32_t un32Target;        // the Open identifier it came for
    uint32_t un32SrcId;         // the sending client's identifier on its device
    uint32_t un32MsgId;
    const void* pData;  // null when the payload is empty
    uint32_t un32Len;
};
// Called on the bridge's delivery thread, once per message, in order per stream. Returns
// 1 when the host has taken the message (it then leaves the store), 0 to be offered it
// again a second later (it waits in the store, up to the time to live).
typedef int (*PFN_BridgeReceive)(const STBridgeMessage_* pMsg, void* pUser);

class CBridgeImpl;

// One bridge on one hub. Methods come from one host thread.
class COOPKIT_CXX CBridge {
  public:
    CBridge();
    ~CBridge();  // stops first
    CBridge(const CBridge&) = delete;
    CBridge& operator=(const CBridge&) = delete;

    // Where status lines go (default: standard error). Set before Start.
    void SetStatusSink(PFN_BridgeStatus pfnStatus, void* pUser);
    // The hub has one set of hooks and the bridge takes it; a host that also wants to
    // observe the hub (tracing, counts) names its observer here, before Attach, and
    // the bridge hands it every event first. Null removes it.
    void SetHubObserver(PFN_IpcHubObserver pfnObserver, void* pUser);
    // Opens the store and installs the bridge's hooks on the hub, which must be
    // stopped and must outlive the bridge; the host starts the hub afterwards.
    // False with a message when the store cannot be opened or the hooks not set.
    bool Attach(CCommSocketS* pHub, const STBridgeConfig_& stConfig, std::string* pstrError);
    // Starts the broker link and the delivery to local clients; false before Attach.
    bool Start();
    // Publishes what it can within nFlushMs, says "offline", disconnects and stops the
    // threads. The hub's hooks stay until Detach (stop the hub first, then Detach).
    void Stop(int nFlushMs = 2000);
    // Removes the hooks from the (stopped) hub and closes the store.
    void Detach();
    // The counts so far.
    STBridgeStats_ Stats();
    // Whether the broker session stands now.
    bool BrokerConnected();
    // The counts line: BridgeStatsLine(Stats()) followed by the receiving side's counts
    // that STBridgeStats_ does not hold (its layout stays as hosts were built with):
    // " too-far=N streams-full=N passed=N gone-refused=N gone-too-large=N gone-corrupt=N
    // gone-floor=N" (numbers refused beyond a stream's window, frames refused for opening
    // a stream past the bound per source, numbers below a sender's floor that never
    // arrived, numbers senders gave up, per reason).
    std::string StatsLine();
    // Messages for Open identifier un32Target go to pfnReceive instead of through the
    // hub (null: through the hub again). Set after Attach and before Start; false for an
    // identifier that is not Open.
    bool SetReceiver(uint32_t un32Target, PFN_BridgeReceive pfnReceive, void* pUser);
    // Hands one frame for Route identifier un32RouteId to the bridge as the hub's hook
    // takes a client's frame, with un32SrcId as its sender: 1 when taken (or refused and
    // counted, as a client's frame would be), 0 when un32RouteId is not a Route or the
    // bridge is not attached. Callable from any thread.
    int Send(uint32_t un32RouteId, uint32_t un32SrcId, uint32_t un32MsgId, const void* pData,
             uint32_t un32Len);

  private:
    CBridgeImpl* m_pImpl;
};

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_H_
