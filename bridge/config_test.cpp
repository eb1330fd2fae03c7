/*
 * Checks how a bridge configuration file in XML becomes an STBridgeConfig_, and how a wrong one is
 * refused. The fixture's tests write text to a file in a temporary directory, load it through
 * BridgeLoadConfig, and compare the filled structure or the error text. The mistakes and the
 * several-broker case start from one small valid document with a single piece of text replaced, so
 * a failure points at the piece that changed. The last test calls the number and name checks
 * directly and needs no file.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "bridge/bridge_internal.h"
#include "coopkit/bridge.h"
#include "testing/temp_dir.h"

namespace coopkit_bridge {
namespace {

// GoogleTest builds a new fixture object for each test, so no test sees a file or path left by
// another. Within one test, a second Load overwrites the same bridge.xml.
class BridgeConfigTest : public ::testing::Test {
  protected:
    // Writes the text as DIR/bridge.xml and loads it.
    bool Load(const std::string& strText, STBridgeConfig_* pConfig, std::string* pstrError) {
        m_strPath = m_dir.Path() + "/bridge.xml";
        FILE* pFile = fopen(m_strPath.c_str(), "wb");
        // A file that cannot be created gives the same false as a refused configuration, but
        // leaves the error text untouched. A test that expects a refusal must therefore check the
        // text too.
        if (pFile == nullptr) return false;
        fwrite(strText.data(), 1, strText.size(), pFile);
        // Closing flushes the buffered text; without it the loader could read an empty or cut-off
        // file.
        fclose(pFile);
        return BridgeLoadConfig(m_strPath, pConfig, pstrError);
    }

    // A valid file with one element's text replaced.
    static std::string With(const std::string& strFind, const std::string& strReplace) {
        std::string strText = kMinimal;
        size_t unPos = strText.find(strFind);
        // Only the first match is replaced. If nothing matches, the text stays valid and loads, so
        // a mistake case with a stale search string fails its EXPECT_FALSE instead of passing
        // unnoticed.
        if (unPos != std::string::npos) strText.replace(unPos, strFind.size(), strReplace);
        return strText;
    }

    // Holds just the required elements and attributes, so the defaults test can see what the
    // loader fills in for the rest. The search strings of the other tests must keep matching this
    // text exactly, quotes included.
    static constexpr const char* kMinimal =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Bridge device=\"depot\">\n"
        "  <Hub port=\"6000\"/>\n"
        "  <Broker host=\"127.0.0.1\"/>\n"
        "  <Store path=\"depot.db\"/>\n"
        "</Bridge>\n";

    coopkit_testing::TempDir m_dir;
    // Kept after Load because error texts are expected to begin with this path.
    std::string m_strPath;
};

TEST_F(BridgeConfigTest, DefaultsAndRelativeFiles) {
    STBridgeConfig_ stConfig;
    std::string strError;
    ASSERT_TRUE(Load(kMinimal, &stConfig, &strError)) << strError;
    EXPECT_EQ(stConfig.strDevice, "depot");
    EXPECT_EQ(stConfig.strPrefix, "coopkit");
    EXPECT_EQ(stConfig.strHubAddr, "127.0.0.1");
    EXPECT_EQ(stConfig.nHubPort, 6000);
    EXPECT_EQ(stConfig.un32HubId, 1u);
    EXPECT_EQ(stConfig.nBrokerPort, 1883);
    EXPECT_EQ(stConfig.nKeepAlive, 30);
    EXPECT_EQ(stConfig.nReconnectMaxSec, 8);
    // A relative path is resolved against the directory of the configuration file, not the working
    // directory of the process.
    EXPECT_EQ(stConfig.strStorePath, m_dir.Path() + "/depot.db");
    EXPECT_EQ(stConfig.un64MaxMessages, 100000u);
    // 64 * 1024 * 1024 bytes.
    EXPECT_EQ(stConfig.un64MaxBytes, 67108864u);
    EXPECT_EQ(stConfig.nSynchronous, BRIDGE_SYNC_NORMAL);
    EXPECT_EQ(stConfig.un32TtlSec, 86400u);
    EXPECT_FALSE(stConfig.bTls);
    EXPECT_EQ(stConfig.un32MaxPayload, 1048576u);
    // An ASSERT, because reading element 0 of an empty vector below would be undefined behaviour.
    ASSERT_EQ(stConfig.vecBrokers.size(), 1u);
    EXPECT_EQ(stConfig.vecBrokers[0].strHost, "127.0.0.1");
    EXPECT_EQ(stConfig.vecBrokers[0].nPort, 1883);
    EXPECT_EQ(stConfig.nChoose, BRIDGE_CHOOSE_ORDERED);
    EXPECT_EQ(stConfig.nHeartbeatSec, 10);
}

// Several brokers keep their order; the session settings come from the first, and the
// first is also the single-broker pair older hosts read.
TEST_F(BridgeConfigTest, SeveralBrokersInOrder) {
    STBridgeConfig_ stConfig;
    std::string strError;
    // The replacement also carries a <Heartbeat> element, which is legal here because the replaced
    // <Broker> sits directly inside <Bridge>.
    ASSERT_TRUE(Load(With("<Broker host=\"127.0.0.1\"/>",
                          "<Broker host=\"n1.local\" port=\"1884\" choose=\"random\""
                          " keepalive=\"7\"/>\n<Broker host=\"n2.local\"/>\n"
                          "<Broker host=\"10.0.0.3\" port=\"1885\"/>\n"
                          "<Heartbeat interval=\"3600\"/>"),
                     &stConfig, &strError))
        << strError;
    ASSERT_EQ(stConfig.vecBrokers.size(), 3u);
    EXPECT_EQ(stConfig.vecBrokers[0].strHost, "n1.local");
    EXPECT_EQ(stConfig.vecBrokers[0].nPort, 1884);
    EXPECT_EQ(stConfig.vecBrokers[1].strHost, "n2.local");
    // The second broker gives no port and gets the default 1883, not the 1884 of the broker before
    // it.
    EXPECT_EQ(stConfig.vecBrokers[1].nPort, 1883);
    EXPECT_EQ(stConfig.vecBrokers[2].strHost, "10.0.0.3");
    EXPECT_EQ(stConfig.vecBrokers[2].nPort, 1885);
    EXPECT_EQ(stConfig.strBrokerHost, "n1.local");
    EXPECT_EQ(stConfig.nBrokerPort, 1884);
    EXPECT_EQ(stConfig.nChoose, BRIDGE_CHOOSE_RANDOM);
    EXPECT_EQ(stConfig.nKeepAlive, 7);
    // 3600 is the highest interval accepted; the mistakes table below has 3601 refused.
    EXPECT_EQ(stConfig.nHeartbeatSec, 3600);
}

TEST_F(BridgeConfigTest, FullFile) {
    // Sets values that differ from the defaults, so an attribute that is read but not stored shows
    // up. File names are mixed on purpose: absolute ones must come back unchanged, relative ones
    // joined to the file's directory.
    const std::string strText =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Bridge device=\"field-2\" prefix=\"fleet/eu\">\n"
        "  <Hub address=\"127.0.0.2\" port=\"6001\" id=\"7\"/>\n"
        "  <Broker host=\"broker.local\" port=\"8883\" keepalive=\"10\""
        " reconnectMax=\"600\"/>\n"
        "  <Store path=\"/var/lib/x.db\" maxMessages=\"5\" maxBytes=\"100\" synchronous=\"full\""
        " ttl=\"60\"/>\n"
        "  <Tls ca=\"ca.pem\" cert=\"/etc/c.pem\" key=\"c.key\"/>\n"
        "  <Auth user=\"field\" passwordFile=\"pw\"/>\n"
        "  <Limits maxPayload=\"0\"/>\n"
        "  <Route id=\"501\" device=\"depot\" target=\"3\"/>\n"
        "  <Route id=\"502\" device=\"depot\" target=\"4\"/>\n"
        "  <Open id=\"3\"/>\n"
        "</Bridge>\n";
    STBridgeConfig_ stConfig;
    std::string strError;
    ASSERT_TRUE(Load(strText, &stConfig, &strError)) << strError;
    EXPECT_EQ(stConfig.strPrefix, "fleet/eu");
    EXPECT_EQ(stConfig.strHubAddr, "127.0.0.2");
    EXPECT_EQ(stConfig.un32HubId, 7u);
    EXPECT_EQ(stConfig.strBrokerHost, "broker.local");
    EXPECT_EQ(stConfig.nBrokerPort, 8883);
    EXPECT_EQ(stConfig.nKeepAlive, 10);
    EXPECT_EQ(stConfig.nReconnectMaxSec, 600);
    EXPECT_EQ(stConfig.strStorePath, "/var/lib/x.db");
    EXPECT_EQ(stConfig.un64MaxMessages, 5u);
    EXPECT_EQ(stConfig.un64MaxBytes, 100u);
    EXPECT_EQ(stConfig.nSynchronous, BRIDGE_SYNC_FULL);
    EXPECT_EQ(stConfig.un32TtlSec, 60u);
    // No attribute switches TLS on; the presence of the <Tls> element does.
    EXPECT_TRUE(stConfig.bTls);
    EXPECT_EQ(stConfig.strTlsCa, m_dir.Path() + "/ca.pem");
    EXPECT_EQ(stConfig.strTlsCert, "/etc/c.pem");
    EXPECT_EQ(stConfig.strTlsKey, m_dir.Path() + "/c.key");
    EXPECT_EQ(stConfig.strUser, "field");
    EXPECT_EQ(stConfig.strPasswordFile, m_dir.Path() + "/pw");
    // An explicit 0 is accepted and kept, not replaced by the default 1048576.
    EXPECT_EQ(stConfig.un32MaxPayload, 0u);
    ASSERT_EQ(stConfig.vecRoutes.size(), 2u);
    EXPECT_EQ(stConfig.vecRoutes[1].un32Id, 502u);
    EXPECT_EQ(stConfig.vecRoutes[1].strDevice, "depot");
    EXPECT_EQ(stConfig.vecRoutes[1].un32Target, 4u);
    ASSERT_EQ(stConfig.vecOpen.size(), 1u);
    EXPECT_EQ(stConfig.vecOpen[0], 3u);
}

// Each mistake is reported with the element and attribute it is in.
TEST_F(BridgeConfigTest, MistakesNameTheirPlace) {
    struct Case {
        const char* lpszFind;
        const char* lpszReplace;
        // Matched as a substring, so an entry may stop after the place and leave the wording of
        // the reason open.
        const char* lpszExpected;
    };
    const Case aCases[] = {
        {"device=\"depot\"", "device=\"de/pot\"", "<Bridge> device=\"de/pot\""},
        {"device=\"depot\"", "device=\"\"", "<Bridge> device=\"\""},
        {"device=\"depot\"", "", "<Bridge> attribute \"device\" is required"},
        {"device=\"depot\"", "device=\"depot\" prefix=\"/x\"", "<Bridge> prefix=\"/x\""},
        {"device=\"depot\"", "device=\"depot\" prefix=\"a/#\"", "<Bridge> prefix=\"a/#\""},
        {"device=\"depot\"", "device=\"depot\" colour=\"red\"",
         "<Bridge> colour=\"red\": unknown attribute"},
        {"<Hub port=\"6000\"/>", "<Hub/>", "<Hub> attribute \"port\" is required"},
        {"port=\"6000\"", "port=\"70000\"", "<Hub> port=\"70000\": expected a whole number"},
        {"port=\"6000\"", "port=\"-1\"", "<Hub> port=\"-1\""},
        {"port=\"6000\"", "port=\"6000\" address=\"localhost\"", "<Hub> address=\"localhost\""},
        {"port=\"6000\"", "port=\"6000\" id=\"4294967296\"", "<Hub> id=\"4294967296\""},
        {"<Broker host=\"127.0.0.1\"/>", "", "<Broker>: required element missing"},
        {"host=\"127.0.0.1\"", "host=\"127.0.0.1\" keepalive=\"2\"", "<Broker> keepalive=\"2\""},
        {"host=\"127.0.0.1\"", "host=\"127.0.0.1\" reconnectMax=\"0\"",
         "<Broker> reconnectMax=\"0\""},
        {"host=\"127.0.0.1\"", "host=\"127.0.0.1\" choose=\"first\"",
         "<Broker> choose=\"first\": expected ordered or random"},
        {"</Bridge>", "<Broker host=\"b\" keepalive=\"10\"/></Bridge>",
         "<Broker> keepalive=\"10\": session settings go on the first <Broker> only"},
        {"</Bridge>", "<Broker host=\"b\" choose=\"random\"/></Bridge>",
         "<Broker> choose=\"random\": session settings go on the first"},
        {"</Bridge>", "<Broker host=\"b\" reconnectMax=\"9\"/></Bridge>",
         "<Broker> reconnectMax=\"9\": session settings go on the first"},
        {"</Bridge>", "<Broker host=\"b\" colour=\"red\"/></Bridge>",
         "<Broker> colour=\"red\": unknown attribute"},
        {"</Bridge>", "<Broker host=\"127.0.0.1\" port=\"1883\"/></Bridge>",
         "<Broker> host=\"127.0.0.1\": this broker (host and port) is already listed"},
        {"</Bridge>", "<Broker port=\"1884\"/></Bridge>", "<Broker> attribute \"host\""},
        {"</Bridge>", "<Heartbeat interval=\"0\"/></Bridge>",
         "<Heartbeat> interval=\"0\": expected a whole number from 1 to 3600"},
        {"</Bridge>", "<Heartbeat interval=\"3601\"/></Bridge>", "<Heartbeat> interval=\"3601\""},
        {"</Bridge>", "<Heartbeat/><Heartbeat/></Bridge>", "<Heartbeat>: given more than once"},
        {"path=\"depot.db\"", "path=\"depot.db\" synchronous=\"always\"",
         "<Store> synchronous=\"always\": expected off, normal or full"},
        {"path=\"depot.db\"", "path=\"depot.db\" maxMessages=\"0\"", "<Store> maxMessages=\"0\""},
        {"path=\"depot.db\"", "", "<Store> attribute \"path\" is required"},
        {"</Bridge>", "<Tls cert=\"c\" key=\"k\"/></Bridge>", "<Tls> attribute \"ca\""},
        {"</Bridge>", "<Tls ca=\"a\" cert=\"c\"/></Bridge>", "<Tls> cert=\"c\": cert and key"},
        {"</Bridge>", "<Auth user=\"u\"/></Bridge>", "<Auth> attribute \"passwordFile\""},
        {"</Bridge>", "<Limits maxPayload=\"16777205\"/></Bridge>",
         "<Limits> maxPayload=\"16777205\""},
        {"</Bridge>", "<Route id=\"5\" device=\"a b\" target=\"1\"/></Bridge>",
         "<Route> device=\"a b\""},
        {"</Bridge>", "<Route id=\"5\" device=\"x\"/></Bridge>", "<Route> attribute \"target\""},
        {"</Bridge>", "<Route id=\"5\" device=\"x\" target=\"1\"/><Open id=\"5\"/></Bridge>",
         "<Open> id=\"5\": identifier already used"},
        {"</Bridge>", "<Open id=\"1\"/></Bridge>", "<Hub> id=\"1\": also used"},
        {"</Bridge>", "<Hub port=\"1\"/></Bridge>", "<Hub>: given more than once"},
        {"</Bridge>", "<Rout id=\"5\"/></Bridge>", "<Rout>: unknown element inside <Bridge>"},
        {"<Hub port=\"6000\"/>", "<Hub port=\"6000>", "<Hub>"},
    };
    for (const Case& stCase : aCases) {
        // Fresh for each case, so an error text left from the previous one cannot satisfy the
        // search.
        STBridgeConfig_ stConfig;
        std::string strError;
        EXPECT_FALSE(Load(With(stCase.lpszFind, stCase.lpszReplace), &stConfig, &strError))
            << stCase.lpszReplace;
        EXPECT_NE(strError.find(stCase.lpszExpected), std::string::npos)
            << "got: " << strError << "\nwanted: " << stCase.lpszExpected;
        // The message must fit on one line, even for broken XML.
        EXPECT_EQ(strError.find('\n'), std::string::npos) << strError;
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the file's path.
        EXPECT_EQ(strError.rfind(m_strPath, 0), 0u) << strError;
    }
}

TEST_F(BridgeConfigTest, MissingFileOrElementIsNamed) {
    STBridgeConfig_ stConfig;
    std::string strError;
    // Well-formed XML whose root is <Bridges>: a name that merely begins with the expected one
    // must not be taken for it.
    EXPECT_FALSE(Load("<?xml version=\"1.0\"?>\n<Bridges device=\"a\"/>\n", &stConfig, &strError));
    EXPECT_NE(strError.find("<Bridge>: no such element"), std::string::npos) << strError;
    // Calls the loader directly, since Load would create the file.
    EXPECT_FALSE(BridgeLoadConfig(m_dir.Path() + "/none.xml", &stConfig, &strError));
    EXPECT_NE(strError.find("none.xml: cannot open"), std::string::npos) << strError;
}

TEST(BridgeNames, DecimalsAndNames) {
    uint64_t un64Value = 0;
    // The limit is inclusive: 4294967295 passes and one more is refused.
    EXPECT_TRUE(BridgeParseDecimal("4294967295", 4294967295ULL, &un64Value));
    EXPECT_EQ(un64Value, 4294967295ULL);
    EXPECT_FALSE(BridgeParseDecimal("4294967296", 4294967295ULL, &un64Value));
    EXPECT_TRUE(BridgeParseDecimal("18446744073709551615", UINT64_MAX, &un64Value));
    // One past the largest 64-bit value. Arithmetic that wrapped would give 0, which is below the
    // limit, so overflow has to be detected while the digits are read.
    EXPECT_FALSE(BridgeParseDecimal("18446744073709551616", UINT64_MAX, &un64Value));
    EXPECT_TRUE(BridgeParseDecimal("3", 3, &un64Value));
    // The digit is larger than the whole limit. A check that first computed 3 - 9 in unsigned
    // arithmetic would wrap to a huge number and let it through.
    EXPECT_FALSE(BridgeParseDecimal("9", 3, &un64Value));
    // Digits only: strtoull would take the leading space and the signs, and would stop quietly at
    // the trailing characters.
    for (const char* lpszBad : {"", "+1", "-1", " 1", "1 ", "0x1", "1.0"}) {
        EXPECT_FALSE(BridgeParseDecimal(lpszBad, UINT64_MAX, &un64Value)) << lpszBad;
    }
    EXPECT_TRUE(BridgeValidDevice(std::string(64, 'a')));
    EXPECT_FALSE(BridgeValidDevice(std::string(65, 'a')));
    // Besides the empty name, these hold MQTT's level separator and wildcards, a leading '$', a
    // space and a non-ASCII character.
    for (const char* lpszBad : {"", "a/b", "a+", "#", "$sys", "a b", "\xc3\xa9"}) {
        EXPECT_FALSE(BridgeValidDevice(lpszBad)) << lpszBad;
    }
    // Unlike a device name, a prefix may have several levels separated by '/', but none may be
    // empty, which rules out a slash at either end or two in a row.
    EXPECT_TRUE(BridgeValidPrefix("a/b-c/d_e"));
    for (const char* lpszBad : {"", "/a", "a/", "a//b", "a/+", "$SYS"}) {
        EXPECT_FALSE(BridgeValidPrefix(lpszBad)) << lpszBad;
    }
}

}  // namespace
}  // namespace coopkit_bridge
