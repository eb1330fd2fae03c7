// demo: a hub and two clients in three processes on loopback, every routing case,
// logging through one GBK log file that is read back at the end.
//
// The orchestrating process starts itself three times with a hidden --role, reads
// each role's report lines from a pipe, prints them as a timeline and checks that
// every expected message arrived intact.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "coopkit/coopkit.h"
#include "tools/coopkit/cli.h"
#include "tools/coopkit/commands.h"

// Runs a self-checking exchange between a hub and two clients. RunDemo either plays a single role,
// when it is given one, or hands over to RunOrchestrator, which writes the log configuration,
// spawns this same executable for the roles and follows their standard output through pipes. CDemo
// collects those lines, prefixed with the role name, in a set, and success means that the set
// holds the expected lines built by Recv. The start order matters: hub, client 3, client 2. The
// roles must be stopped before their shared log file is read back.
extern char** environ;

namespace coopkit_cli {

const char kDemoUsage[] =
    "Usage: coopkit demo [OPTION]...\n"
    "Show the whole library working: hub, two clients, logging.\n"
    "\n"
    "  -p, --port=PORT  the hub's port on 127.0.0.1 (default: a free one)\n"
    "  -o, --out=DIR    write the log file into DIR (default: a new folder under the\n"
    "                   temporary directory)\n"
    "  -h, --help       display this help and exit\n"
    "      --version    output version information and exit\n"
    "\n"
    "Starts a hub and two clients as separate processes, exchanges messages that show\n"
    "every routing case, logs each step into a GBK log file, and prints a timeline\n"
    "and the log read back.\n"
    "\n"
    "Exit status: 0 when every message arrived intact, 1 otherwise, 2 on a usage\n"
    "error.\n";

namespace {

// The ids match the numbers in the role names: client2 runs with id 2, client3 with id 3. The hub
// has an id of its own, which client 2 uses to address a message to it.
constexpr unsigned int kHubId = 1;
constexpr unsigned int kClientA = 2;
constexpr unsigned int kClientB = 3;
// Of these ids only kMsgToB steers the code: client 3 answers it with kMsgReply. The others just
// tell the messages apart in the reports.
constexpr unsigned int kMsgForced = 30, kMsgHello = 10, kMsgToB = 11, kMsgReply = 12,
                       kMsgWelcome = 20;
const char kForcedText[] = "queued for client 3 before it connected";
const char kHelloText[] = "hello hub";
// Travels as UTF-8 and is looked for in the log after its way through GBK, so every character used
// here must exist in GBK.
const char kChineseText[] = "你好，客户端三！日志以GBK保存。";
const char kReplyPrefix[] = "收到：";
const char kWelcomeText[] = "welcome, client 2";

// ---- roles (child processes) ----------------------------------------------------

CGBaseSocket* g_pEndpoint = nullptr;
// Set by RunRole before the endpoint starts, because the callbacks read it, and g_pEndpoint, once
// messages come in.
unsigned int g_unRoleId = 0;

// One call makes one line in the report pipe. The orchestrator splits at line breaks and compares
// whole lines, so strText must not contain a break, and a change of format here has to be matched
// in Recv and in the ready line that RunOrchestrator waits for.
void Report(const std::string& strKind, const std::string& strText) {
    PrintLine(strKind + " " + strText);
}

void OnHubMessage(unsigned int unSrc, unsigned int unMsgId, void* pData, unsigned int unLen) {
    // Id 0 without data is the sign that client unSrc is now known by its id, not a message. It
    // returns early and so never shows up as a recv line.
    if (unMsgId == 0 && pData == nullptr && unLen == 0) {
        Report("note", "client " + std::to_string(unSrc) + " identified itself");
        TULOLogDetail(1, "hub", __LINE__, "client %u identified", unSrc);
        if (unSrc == kClientA) {
            // The client has just identified itself, so this message need not be forced, unlike
            // those posted before Start. Subtracting 1 from sizeof leaves out the closing zero:
            // the client gets exactly the 17 bytes of the text.
            g_pEndpoint->PostMsg(kClientA, kMsgWelcome, kWelcomeText, sizeof(kWelcomeText) - 1,
                                 false);
            Report("note", "sent a welcome to client 2 (hub to client)");
        }
        return;
    }
    Report("recv", FormatMessage(unSrc, unMsgId, pData, unLen, false));
    // The payload carries no closing zero, so the precision in %.*s has to stop the read after
    // unLen bytes.
    TULOLogDetail(1, "hub", __LINE__, "message %u from %u: %.*s", unMsgId, unSrc,
                  static_cast<int>(unLen), pData ? static_cast<const char*>(pData) : "");
}

void OnClientMessage(unsigned int unSrc, unsigned int unMsgId, void* pData, unsigned int unLen) {
    Report("recv", FormatMessage(unSrc, unMsgId, pData, unLen, false));
    TULOLogDetail(1, g_unRoleId == kClientA ? "client2" : "client3", __LINE__,
                  "message %u from %u: %.*s", unMsgId, unSrc, static_cast<int>(unLen),
                  pData ? static_cast<const char*>(pData) : "");
    // Client 3 alone answers, and only to this id. The reply goes out under another id, so the
    // exchange ends after one round.
    if (g_unRoleId == kClientB && unMsgId == kMsgToB) {
        // Built from pointer and length because the data is not terminated. The received bytes are
        // echoed behind the prefix, so damage on the first leg would show in the reply too.
        std::string strReply =
            std::string(kReplyPrefix) + std::string(static_cast<const char*>(pData), unLen);
        g_pEndpoint->PostMsg(kClientA, kMsgReply, strReply.data(),
                             static_cast<unsigned int>(strReply.size()), false);
        Report("note", "replied to client 2 through the hub");
    }
}

// Plays one endpoint until a stop is requested. Any name other than hub makes it a client, and any
// client name other than client2 makes it client 3, so RunDemo checks the name beforehand.
int RunRole(const std::string& strRole, int nPort, const std::string& strDir) {
    SeparateLibraryOutput();
    InstallStopSignals();
    // RunOrchestrator writes this file before it starts a role. The three roles load the same one
    // and therefore log into the same folder.
    std::string strConfig = strDir + "/log.xml";
    if (!TULOLogInit(strConfig.c_str())) {
        Report("fail", "logger did not start");
        return kExitFail;
    }
    // Both objects exist in every role, but just one gets an id, a callback and a Start. As locals
    // of this function they outlive Stop, so g_pEndpoint stays valid for the callbacks.
    CCommSocketS hub;
    CCommSocketC client;
    if (strRole == "hub") {
        g_pEndpoint = &hub;
        g_unRoleId = kHubId;
        hub.SetIpcId(kHubId);
        hub.SetReceiveDataCb(OnHubMessage);
    } else {
        g_pEndpoint = &client;
        g_unRoleId = strRole == "client2" ? kClientA : kClientB;
        client.SetIpcId(static_cast<int>(g_unRoleId));
        client.SetReceiveDataCb(OnClientMessage);
    }
    g_pEndpoint->SetPortId(nPort);
    char szAddr[] = "127.0.0.1";
    g_pEndpoint->SetIpAddr(szAddr);

    if (g_unRoleId == kHubId) {
        // Client 3 is not even a process yet: the orchestrator starts it after the hub's ready
        // line. That is why this message has to be forced.
        g_pEndpoint->PostMsg(kClientB, kMsgForced, kForcedText, sizeof(kForcedText) - 1, true);
        TULOLogDetail(1, "hub", __LINE__, "queued a forced message for client %u", kClientB);
        Report("note", "queued a forced message for client 3, which is not connected yet");
    } else if (g_unRoleId == kClientA) {
        // Forced: queued now, sent once the connection stands.
        g_pEndpoint->PostMsg(kHubId, kMsgHello, kHelloText, sizeof(kHelloText) - 1, true);
        g_pEndpoint->PostMsg(kClientB, kMsgToB, kChineseText, sizeof(kChineseText) - 1, true);
        TULOLogDetail(1, "client2", __LINE__, "queued: %s / %s", kHelloText, kChineseText);
        Report("note", "queued a message for the hub and one in Chinese for client 3");
    }
    if (!g_pEndpoint->Start()) {
        Report("fail", "endpoint did not start");
        TULOLogUninit();
        return kExitFail;
    }
    // Sent after the posts above, so whoever sees it knows they are queued. With the role put in
    // front by ReadFrom, the hub's line becomes "hub ready hub", the string the first WaitFor
    // looks for.
    Report("ready", strRole);
    while (!StopRequested()) WaitForEvents(-1);
    // The endpoint stops before the logger, because the callbacks write to the log while it runs.
    g_pEndpoint->Stop();
    TULOLogDetail(1, strRole.c_str(), __LINE__, "stopped");
    TULOLogUninit();
    return kExitOk;
}

// ---- orchestrator -----------------------------------------------------------------

struct CChild {
    std::string strRole;
    // Positive from the spawn until StopAll has reaped the process; -1 tells a second StopAll to
    // leave it alone.
    pid_t nPid = -1;
    int nOut = -1;       // read end of the role's report pipe
    std::string strBuf;  // bytes not yet ended by a line break
};

using Clock = std::chrono::steady_clock;

// On success the read end of the pipe belongs to pChild. On failure both ends are closed again and
// CDemo::Start drops the entry.
bool StartChild(const std::string& strSelf, const std::string& strRole, int nPort,
                const std::string& strDir, CChild* pChild) {
    int aPipe[2];
    if (pipe(aPipe) != 0) return false;
    posix_spawn_file_actions_t stActions;
    posix_spawn_file_actions_init(&stActions);
    // The child carries out these actions in the order they were added: standard output must be
    // joined to the pipe before the pipe's own descriptors are closed.
    posix_spawn_file_actions_adddup2(&stActions, aPipe[1], STDOUT_FILENO);
    // Error output goes to a file per role, which keeps it out of the timeline.
    std::string strErr = strDir + "/" + strRole + ".stderr";
    posix_spawn_file_actions_addopen(&stActions, STDERR_FILENO, strErr.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclose(&stActions, aPipe[0]);
    posix_spawn_file_actions_addclose(&stActions, aPipe[1]);
    std::string strPort = std::to_string(nPort);
    std::vector<std::string> vecArgs = {strSelf,  "demo",  "--role", strRole,
                                        "--port", strPort, "--out",  strDir};
    std::vector<char*> vecArgv;
    // The pointers lead into vecArgs, so that vector must stay unchanged until posix_spawn has
    // returned. The null pointer added after the loop ends the argument list.
    for (std::string& strArg : vecArgs) vecArgv.push_back(strArg.data());
    vecArgv.push_back(nullptr);
    // The role starts as a program started from a shell would, whatever this process
    // blocks: it takes its own signals.
    posix_spawnattr_t stAttr;
    posix_spawnattr_init(&stAttr);
    // posix_spawn returns its error number directly, so a failed SetChildSignals is given one as
    // well and both cases share the cleanup below.
    int nErr = SetChildSignals(&stAttr) ? 0 : EINVAL;
    if (nErr == 0) {
        nErr = posix_spawn(&pChild->nPid, strSelf.c_str(), &stActions, &stAttr, vecArgv.data(),
                           environ);
    }
    posix_spawnattr_destroy(&stAttr);
    posix_spawn_file_actions_destroy(&stActions);
    // The parent must drop its write end whether or not the spawn worked. If it stayed open, read
    // would not report the end of the pipe when the role exits, and later roles would inherit it.
    close(aPipe[1]);
    if (nErr != 0) {
        close(aPipe[0]);
        return false;
    }
    pChild->strRole = strRole;
    pChild->nOut = aPipe[0];
    return true;
}

// Owns the role processes and their pipes. Output is read only during WaitFor: lines arriving
// between two waits stay in the pipe until the next one, and lines unread at StopAll are dropped.
class CDemo {
  public:
    CDemo(std::string strSelf, int nPort, std::string strDir)
        : m_strSelf(std::move(strSelf)), m_nPort(nPort), m_strDir(std::move(strDir)) {}
    ~CDemo() { StopAll(); }

    bool Start(const std::string& strRole) {
        // The entry is made first so that StartChild can fill it in place. Removing it on failure
        // keeps the vector to children that were really spawned.
        m_vecChildren.emplace_back();
        if (!StartChild(m_strSelf, strRole, m_nPort, m_strDir, &m_vecChildren.back())) {
            m_vecChildren.pop_back();
            return false;
        }
        return true;
    }

    // Reads report lines until every wanted line has come from its role or time runs out.
    bool WaitFor(const std::set<std::string>& setWanted, int nTimeoutMs) {
        // One deadline covers the whole wait, however many rounds it takes. Seen lines are never
        // cleared, so a wanted line that came during an earlier wait counts at once.
        auto tDeadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
        while (!Contains(setWanted)) {
            int nLeft = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - Clock::now())
                    .count());
            // A remainder under one millisecond is cut to 0 and ends the wait. This also keeps a
            // negative timeout away from poll, which would take it as waiting without limit.
            if (nLeft <= 0) return false;
            std::vector<pollfd> vecPoll;
            for (CChild& stChild : m_vecChildren) {
                if (stChild.nOut >= 0) vecPoll.push_back({stChild.nOut, POLLIN, 0});
            }
            // With all pipes ended no further line can come. One ended role among running ones
            // does not shorten the wait.
            if (vecPoll.empty()) return false;
            // A timeout or an interrupting signal just starts another round, where the deadline
            // decides.
            if (poll(vecPoll.data(), vecPoll.size(), nLeft) <= 0) continue;
            for (const pollfd& stPoll : vecPoll) {
                // Tests for any event, as a hang-up may come without POLLIN. ReadFrom then meets
                // the end and closes the pipe; otherwise poll would keep returning at once.
                if (stPoll.revents != 0) ReadFrom(stPoll.fd);
            }
        }
        return true;
    }

    void StopAll() {
        // The signal goes to all roles before the first wait, so they shut down side by side.
        for (CChild& stChild : m_vecChildren) {
            if (stChild.nPid > 0) kill(stChild.nPid, SIGTERM);
        }
        for (CChild& stChild : m_vecChildren) {
            if (stChild.nPid <= 0) continue;
            // The five seconds begin when the child's turn comes, so three roles ignoring SIGTERM
            // would take about 15 s. waitpid gives 0 while the process runs; its pid or an error
            // ends the loop.
            auto tDeadline = Clock::now() + std::chrono::seconds(5);
            int nStatus = 0;
            while (waitpid(stChild.nPid, &nStatus, WNOHANG) == 0) {
                if (Clock::now() > tDeadline) {
                    kill(stChild.nPid, SIGKILL);
                    // SIGKILL cannot be ignored, so this wait may block; it reaps the process.
                    waitpid(stChild.nPid, &nStatus, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            stChild.nPid = -1;
            if (stChild.nOut >= 0) close(stChild.nOut);
            stChild.nOut = -1;
        }
    }

    const std::set<std::string>& Seen() const { return m_setSeen; }

  private:
    bool Contains(const std::set<std::string>& setWanted) const {
        for (const std::string& strWanted : setWanted) {
            if (m_setSeen.count(strWanted) == 0) return false;
        }
        return true;
    }

    void ReadFrom(int nFd) {
        for (CChild& stChild : m_vecChildren) {
            if (stChild.nOut != nFd) continue;
            char szBuf[4096];
            ssize_t nRead = read(nFd, szBuf, sizeof(szBuf));
            if (nRead <= 0) {
                close(stChild.nOut);
                stChild.nOut = -1;
                return;
            }
            // A read can hold several lines or stop within one. From "note a" plus a line break
            // plus "re", the loop takes "note a" and leaves "re" until the next read completes it.
            stChild.strBuf.append(szBuf, static_cast<size_t>(nRead));
            size_t unEnd;
            while ((unEnd = stChild.strBuf.find('\n')) != std::string::npos) {
                std::string strLine = stChild.strBuf.substr(0, unEnd);
                stChild.strBuf.erase(0, unEnd + 1);
                double dSeconds = std::chrono::duration<double>(Clock::now() - m_tStart).count();
                printf("  %6.3f s  %-8s %s\n", dSeconds, stChild.strRole.c_str(), strLine.c_str());
                // The role is part of the key, as two roles can report the same text. A line that
                // comes twice is kept once.
                m_setSeen.insert(stChild.strRole + " " + strLine);
            }
            fflush(stdout);
        }
    }

    std::string m_strSelf;
    int m_nPort;
    std::string m_strDir;
    std::vector<CChild> m_vecChildren;
    std::set<std::string> m_setSeen;
    Clock::time_point m_tStart = Clock::now();
};

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The socket
// is closed before returning so that the hub can bind that number. Returns -1 on failure.
int FreePort() {
    int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (nSocket < 0) return -1;
    sockaddr_in stAddr = {};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof(stAddr);
    int nPort = -1;
    if (bind(nSocket, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) == 0 &&
        getsockname(nSocket, reinterpret_cast<sockaddr*>(&stAddr), &nLen) == 0) {
        nPort = ntohs(stAddr.sin_port);
    }
    close(nSocket);
    return nPort;
}

// Must give exactly what a role reports once ReadFrom has put the role in front, hence the same
// FormatMessage call with the same last argument.
std::string Recv(const char* lpszRole, unsigned int unSrc, unsigned int unMsg,
                 const std::string& strText) {
    return std::string(lpszRole) + " recv " +
           FormatMessage(unSrc, unMsg, strText.data(), static_cast<unsigned int>(strText.size()),
                         false);
}

// Prints the log lines of the day's GBK file, converted back with the library.
bool PrintLogFile(const std::string& strDir, const std::set<std::string>& setMustContain) {
    std::string strFile = DayLogFile(strDir);
    std::string strGbk, strError;
    if (!ReadInput(strFile, &strGbk, &strError)) {
        printf("cannot read the log file: %s\n", strError.c_str());
        return false;
    }
    printf("\nlog file %s (GBK, %zu bytes), read back as UTF-8:\n", strFile.c_str(), strGbk.size());
    std::set<std::string> setMissing = setMustContain;
    size_t unStart = 0;
    while (unStart < strGbk.size()) {
        // The second byte of a GBK character is 0x40 or higher, so this pair cannot lie inside a
        // character. A last line without a break runs to the end: with size 6, unEnd is 6, unStart
        // becomes 8 and the loop stops.
        size_t unEnd = strGbk.find("\r\n", unStart);
        if (unEnd == std::string::npos) unEnd = strGbk.size();
        std::string strLine = strGbk.substr(unStart, unEnd - unStart);
        unStart = unEnd + 2;
        char* lpszUtf8 = nullptr;
        // A line that does not convert is skipped, so a text wanted from it ends up reported as
        // missing.
        if (!G_CharGbkToUtf8(strLine.c_str(), &lpszUtf8) || lpszUtf8 == nullptr) continue;
        printf("  %s\n", lpszUtf8);
        for (auto it = setMissing.begin(); it != setMissing.end();) {
            // erase returns the following element, which lets the set shrink during the walk. One
            // log line may settle several texts.
            it = strstr(lpszUtf8, it->c_str()) != nullptr ? setMissing.erase(it) : std::next(it);
        }
        free(lpszUtf8);
    }
    for (const std::string& strMissing : setMissing) {
        printf("missing from the log: %s\n", strMissing.c_str());
    }
    return setMissing.empty();
}

int RunOrchestrator(int nPort, std::string strDir) {
    // readlink adds no closing zero. The zeroed buffer and the one byte held back supply it.
    char szSelf[PATH_MAX] = {0};
    if (readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1) <= 0) {
        return Failure("demo", "cannot find its own executable");
    }
    if (strDir.empty()) {
        const char* lpszTmp = getenv("TMPDIR");
        std::string strTemplate =
            std::string(lpszTmp && *lpszTmp ? lpszTmp : "/tmp") + "/coopkit-demo-XXXXXX";
        // mkdtemp replaces the X characters inside strTemplate, which afterwards holds the
        // folder's real name.
        if (mkdtemp(strTemplate.data()) == nullptr) return Failure("demo", "cannot make a folder");
        strDir = strTemplate;
    } else if (mkdir(strDir.c_str(), 0777) != 0 && errno != EEXIST) {
        return Failure("demo", "cannot make " + strDir + ": " + strerror(errno));
    }
    char szReal[PATH_MAX];
    // Makes the path absolute for the configuration and the roles' --out. If that fails, the path
    // stays as given.
    if (realpath(strDir.c_str(), szReal) != nullptr) strDir = szReal;
    if (nPort == 0) nPort = FreePort();
    if (nPort <= 0) return Failure("demo", "no free port");

    std::string strConfig = strDir + "/log.xml";
    FILE* pConfig = fopen(strConfig.c_str(), "wb");
    if (pConfig == nullptr) return Failure("demo", "cannot write " + strConfig);
    fprintf(pConfig,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opt>\n"
            "\t<OutputMode>FILE</OutputMode>\n\t<Level>ALL</Level>\n\t<Path>%s</Path>\n</opt>\n",
            strDir.c_str());
    // Closing writes out the buffered text, which must be in the file before the first role loads
    // it.
    fclose(pConfig);

    printf("coopkit demo: hub on 127.0.0.1:%d, output in %s\n\n", nPort, strDir.c_str());
    CDemo demo(szSelf, nPort, strDir);
    const std::string strReply = std::string(kReplyPrefix) + kChineseText;
    // The hub reports ready after queuing its forced message, so client 3 cannot connect ahead of
    // it.
    bool bOk = demo.Start("hub") && demo.WaitFor({"hub ready hub"}, 5000);
    // Client 3 first: the hub's forced message waits for it.
    bOk = bOk && demo.Start("client3") &&
          demo.WaitFor({Recv("client3", kHubId, kMsgForced, kForcedText)}, 5000);
    // Client 3 has received a message by now, so it is connected when client 2 sends to it.
    bOk = bOk && demo.Start("client2");
    // Messages between the clients are expected with the hub's id as their source, since the hub
    // passes them on.
    std::set<std::string> setWanted = {
        Recv("hub", kClientA, kMsgHello, kHelloText),        // client to hub host
        Recv("client3", kHubId, kMsgToB, kChineseText),      // client to client
        Recv("client2", kHubId, kMsgWelcome, kWelcomeText),  // hub to client
        Recv("client2", kHubId, kMsgReply, strReply),        // and back
    };
    bOk = bOk && demo.WaitFor(setWanted, 8000);
    // The roles must have ended, and with them their loggers, before PrintLogFile reads the file.
    demo.StopAll();

    if (!bOk) {
        printf("\ncoopkit demo: FAILED, these messages did not arrive intact:\n");
        // The forced message had a wait of its own and joins the set only for this list.
        setWanted.insert(Recv("client3", kHubId, kMsgForced, kForcedText));
        for (const std::string& strWanted : setWanted) {
            if (demo.Seen().count(strWanted) == 0) printf("  %s\n", strWanted.c_str());
        }
        return kExitFail;
    }
    // The two "identified" texts come from OnHubMessage, the Chinese one from the roles that post
    // or receive it.
    bool bLogOk =
        PrintLogFile(strDir, {kChineseText, "client 3 identified", "client 2 identified"});
    if (!bLogOk) {
        printf("\ncoopkit demo: FAILED, the log file lacks lines it should hold\n");
        return kExitFail;
    }
    printf(
        "\ncoopkit demo: all 5 messages arrived intact (forced, client to hub, client to "
        "client, hub to client, Chinese text), and the log reads back from GBK\n");
    return kExitOk;
}

}  // namespace

int RunDemo(int argc, char** argv) {
    const CCommand* pCmd = &FindCommand("demo");
    CArgs args;
    if (!args.Parse(argc, argv, {{"port", true, 'p'}, {"out", true, 'o'}, {"role", true}})) {
        return UsageError(*pCmd, args.m_strError);
    }
    if (!args.m_vecPositional.empty()) return UsageError(*pCmd, "unexpected argument");
    long long nPort = 0;
    // 0 is both the default and a permitted value: the orchestrator then looks for a free port.
    if (!args.GetInt("port", 0, 65535, 0, &nPort)) return UsageError(*pCmd, args.m_strError);
    if (args.Has("role")) {
        std::string strRole = args.Get("role");
        // These are the names RunOrchestrator passes to Start. Any other has to be refused here,
        // because RunRole would run it as client 3.
        if (strRole != "hub" && strRole != "client2" && strRole != "client3") {
            return UsageError(*pCmd, "unknown role");
        }
        return RunRole(strRole, static_cast<int>(nPort), args.Get("out"));
    }
    return RunOrchestrator(static_cast<int>(nPort), args.Get("out"));
}

}  // namespace coopkit_cli
