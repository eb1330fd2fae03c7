// A small host: reads its settings from XML, logs through the library's logger,
// and talks to itself through a hub and a client endpoint on loopback.
#include <arpa/inet.h>
#include <coopkit/coopkit.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

using namespace GNS_COMMSOCKET;

static std::atomic<int> g_nReceived{0};

static void OnHubMessage(unsigned int unSrc, unsigned int unMsgId, void* pData,
                         unsigned int unLen) {
    if (unMsgId == 0) return;  // a client identified itself
    TULOLogDetail(1, "host", __LINE__, "hub got message %u from %u: %.*s", unMsgId, unSrc,
                  (int)unLen, pData ? (const char*)pData : "");
    if (unLen == 5 && memcmp(pData, "hello", 5) == 0) g_nReceived.fetch_add(1);
}

// A port the system reports free on loopback, so the example never collides.
static int FreePort() {
    int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in stAddr = {};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof(stAddr);
    int nPort = 0;
    if (bind(nSocket, (sockaddr*)&stAddr, sizeof(stAddr)) == 0 &&
        getsockname(nSocket, (sockaddr*)&stAddr, &nLen) == 0)
        nPort = ntohs(stAddr.sin_port);
    close(nSocket);
    return nPort;
}

int main() {
    char szDir[] = "/tmp/coopkit-host-XXXXXX";
    if (mkdtemp(szDir) == nullptr) return 1;
    std::string strConfig = std::string(szDir) + "/log.xml";
    FILE* pFile = fopen(strConfig.c_str(), "wb");
    if (pFile == nullptr) return 1;
    fprintf(pFile,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><opt><OutputMode>FILE</OutputMode>"
            "<Level>ALL</Level><Path>%s</Path><Port>%d</Port></opt>",
            szDir, FreePort());
    fclose(pFile);

    // The host's own setting, read with the XML accessor.
    tagXMLElement stDoc;
    tagXMLElementOper stOper;
    THRD_InitXmlFileAccessor(&stOper, &stDoc);
    char szXml[512];
    pFile = fopen(strConfig.c_str(), "rb");
    size_t unLen = fread(szXml, 1, sizeof(szXml) - 1, pFile);
    fclose(pFile);
    szXml[unLen] = '\0';
    int nPort = 0;
    if (stOper.Load(szXml, unLen, &stDoc)) {
        THRD_TvkXMLNode* pNode = stOper.FindTreeNode(&stDoc, "%r%t", "opt", "Port");
        if (pNode && pNode->eType == XML_NODE_TEXT)
            nPort = atoi(static_cast<THRD_TvkXMLText*>(pNode->pRecord)->lpszText);
    }
    THRD_ReleaseXmlFileAccessor(&stDoc);
    if (nPort == 0 || !TULOLogInit(strConfig.c_str())) return 1;

    CCommSocketS hub;
    hub.SetPortId(nPort);
    hub.SetReceiveDataCb(OnHubMessage);
    hub.Start();
    CCommSocketC client;
    client.SetPortId(nPort);
    client.Start();
    client.PostMsg(1, 7, "hello", 5, true);  // queued until the client is connected
    for (int i = 0; i < 300 && g_nReceived.load() == 0; ++i) G_Sleep(10);
    client.Stop();
    hub.Stop();
    TULOLogUninit();
    printf("host example: %s (log in %s)\n", g_nReceived.load() == 1 ? "ok" : "FAILED", szDir);
    return g_nReceived.load() == 1 ? 0 : 1;
}
