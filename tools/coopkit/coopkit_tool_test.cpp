// The coopkit tool end to end: each command spawned as a process, its output and
// exit code checked, on fixtures written into a temporary directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/free_port.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "tools/coopkit/json_line_test_util.h"

namespace {

using coopkit_testing::RunSubprocess;
using coopkit_testing::SubprocessResult;

// Runs the built coopkit program as child processes and judges it from outside, by exit code,
// standard output and standard error. Short commands go through Tool, which returns all three once
// the process has ended. The hub and the listener have to stay up, so their tests hold process
// objects, wait for a printed line before the next step and end them with SIGTERM. Input files
// live in a temporary directory owned by the fixture, and gtest builds a new fixture for each
// test, so no test depends on another's files.
const std::string kTool = COOPKIT_TOOL_PATH;

// Puts the program's path in front, so callers list only what a user types after "coopkit". The
// vector is taken by value because it is changed here.
SubprocessResult Tool(std::vector<std::string> vecArgs, const std::string& strInput = "") {
    vecArgs.insert(vecArgs.begin(), kTool);
    return RunSubprocess(vecArgs, strInput, 60000);
}

class ToolTest : public ::testing::Test {
  protected:
    // The stream is a temporary that closes at the end of its statement, so the content is on disk
    // before the path is returned and a child can read it. Binary mode keeps GBK bytes and line
    // ends as given.
    std::string Write(const std::string& strName, const std::string& strContent) {
        std::string strPath = m_dir.Path() + "/" + strName;
        std::ofstream(strPath, std::ios::binary) << strContent;
        return strPath;
    }
    // A file that cannot be opened reads as an empty string, so a caller notices it through its
    // own checks on the content.
    std::string Read(const std::string& strPath) {
        std::ifstream in(strPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    coopkit_testing::TempDir m_dir;
};

TEST_F(ToolTest, UsageErrorsExitTwoWithOneReasonAndWhereHelpIs) {
    struct Case {
        std::vector<std::string> vecArgs;
        const char* lpszReason;
    };
    // The reasons are matched as substrings, so a case may leave out the variable end of a
    // message. "-jZ" is a cluster whose first letter is a valid flag, so the reason must name only
    // -Z; after "--" even the valid "--json" counts as a plain argument.
    const Case cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command"},
        {{"hub", "--port", "70000"}, "--port must be a whole number from 1 to 65535"},
        {{"hub", "--bogus"}, "unknown option --bogus"},
        {{"hub", "--bogus=1"}, "unknown option --bogus"},
        {{"hub", "-Z"}, "unknown option -Z"},
        {{"hub", "-jZ"}, "unknown option -Z"},
        {{"hub", "--port"}, "option --port needs a value"},
        {{"hub", "-p"}, "option -p needs a value"},
        {{"hub", "--json=yes"}, "option --json takes no value"},
        {{"hub", "--", "--json"}, "unexpected argument"},
        {{"listen", "-i3", "-C", "0"}, "--count must be a whole number from 1"},
        {{"listen", "-i3", "-W0"}, "--timeout must be a whole number from 1"},
        {{"base64", "-w", "-1"}, "--wrap must be a whole number from 0"},
        {{"listen"}, "--id is required"},
        {{"listen", "--id", "12345"}, "--id must be"},
        {{"send", "--id", "2", "--to", "1"}, "--msg is required"},
        {{"send", "--id", "2", "--to", "1", "--msg", "7", "--hex", "zz"}, "--hex must be"},
        {{"send", "--id", "2", "--to", "1", "--msg", "7", "--text", "a", "--hex", "61"},
         "at most one of"},
        {{"send", "--id", "2", "--to", "1", "--msg", "7", "--addr", "localhost"},
         "--addr must be a dotted IPv4 address"},
        {{"xml"}, "no xml command given"},
        {{"xml", "query", "f.xml", "%r%t", "opt"}, "takes 2 NAME(s), 1 given"},
        {{"conv", "--from", "latin1", "--to", "gbk"}, "converts gbk to utf-8"},
        {{"log", "--config", "x.xml"}, "no MESSAGE given"},
        {{"log", "--config", "x.xml", "--type", "LOUD", "hi"}, "--type must be"},
    };
    for (const Case& c : cases) {
        SubprocessResult stResult = Tool(c.vecArgs);
        std::string strCall;
        for (const std::string& strArg : c.vecArgs) strCall += strArg + " ";
        EXPECT_EQ(stResult.nExit, 2) << strCall;
        EXPECT_NE(stResult.strErr.find(c.lpszReason), std::string::npos) << strCall << "\n"
                                                                         << stResult.strErr;
        // The reason and where the whole usage is: two lines, not the usage itself.
        const std::string strCmd =
            c.vecArgs.empty() || c.vecArgs[0] == "frobnicate" ? ""
            : c.vecArgs[0] == "log" && c.vecArgs.size() > 1 && c.vecArgs[1] == "tail"
                ? "log tail "
                : c.vecArgs[0] + " ";
        // For {"hub", "-Z"} this is "see 'coopkit hub --help'"; with no command or an unknown one
        // it is "see 'coopkit --help'". The leading line end belongs to the reason line above,
        // which makes the two line ends counted next.
        const std::string strSee = "\nsee 'coopkit " + strCmd + "--help'\n";
        EXPECT_EQ(std::count(stResult.strErr.begin(), stResult.strErr.end(), '\n'), 2)
            << strCall << "\n"
            << stResult.strErr;
        // This expectation does not end the test, so the std::min below keeps the offset valid: an
        // error text shorter than strSee is compared whole from offset 0 instead of making the
        // unsigned subtraction wrap.
        EXPECT_GE(stResult.strErr.size(), strSee.size());
        EXPECT_EQ(stResult.strErr.substr(stResult.strErr.size() -
                                         std::min(stResult.strErr.size(), strSee.size())),
                  strSee)
            << strCall;
        // Usage errors must leave standard output empty, so that a script reading it never takes a
        // complaint for data.
        EXPECT_EQ(stResult.strOut, "") << strCall;
    }
}

// The long options a command's --help lists, e.g. "--port" from "  -p, --port=PORT".
std::vector<std::string> ListedOptions(const std::string& strHelp) {
    std::vector<std::string> vecOptions;
    std::istringstream in(strHelp);
    for (std::string strLine; std::getline(in, strLine);) {
        // An option line has its dash right after two spaces; deeper indented lines, such as
        // wrapped descriptions, are passed over even when they mention an option.
        if (strLine.rfind("  -", 0) != 0) continue;
        size_t unAt = strLine.find("--");
        if (unAt == std::string::npos) continue;
        // The name ends at "=" or a space: "  -s, --stats        print" gives "--stats". When
        // neither follows, npos makes substr take the rest of the line.
        size_t unEnd = strLine.find_first_of("= ", unAt);
        vecOptions.push_back(strLine.substr(unAt, unEnd - unAt));
    }
    return vecOptions;
}

TEST_F(ToolTest, HelpAndVersionInTheShapeManPagesAreMadeFrom) {
    SubprocessResult stHelp = Tool({"--help"});
    EXPECT_EQ(stHelp.nExit, 0);
    // rfind with position 0 can match only at the start, so this is a "begins with" test; the same
    // form is used throughout.
    EXPECT_EQ(stHelp.strOut.rfind("Usage: coopkit COMMAND", 0), 0u) << stHelp.strOut;
    for (const char* lpszCmd :
         {"hub", "listen", "send", "xml", "conv", "base64", "log", "demo", "bridge"}) {
        // The spaces on both sides keep a short name such as "log" from being found inside another
        // word.
        EXPECT_NE(stHelp.strOut.find(std::string("  ") + lpszCmd + " "), std::string::npos)
            << lpszCmd;
        SubprocessResult stSub = Tool({lpszCmd, "--help"});
        EXPECT_EQ(stSub.nExit, 0) << lpszCmd;
        EXPECT_EQ(stSub.strOut.rfind(std::string("Usage: coopkit ") + lpszCmd, 0), 0u) << lpszCmd;
        EXPECT_NE(stSub.strOut.find("\nExit status: "), std::string::npos) << lpszCmd;
        // Every option listed is one the command (for log: log or log tail) takes: the
        // reason given is about something else, never that option being unknown.
        std::vector<std::string> vecOptions = ListedOptions(stSub.strOut);
        EXPECT_GE(vecOptions.size(), 2u) << lpszCmd;  // --help and one of its own at least
        for (const std::string& strOption : vecOptions) {
            if (strOption == "--help" || strOption == "--version") continue;
            bool bKnown = false;
            std::string strErrors;
            for (std::vector<std::string> vecCall :
                 {std::vector<std::string>{lpszCmd}, std::vector<std::string>{lpszCmd, "tail"}}) {
                // Only log has a second form with options of its own, so the "tail" call is
                // skipped for the other commands.
                if (vecCall.size() > 1 && std::string(lpszCmd) != "log") continue;
                // The bogus option makes sure the call ends in a usage error and never starts a
                // hub or waits for a peer. A flag is refused for its "=x" and an option with a
                // value may refuse the x; both show that the name itself is known.
                vecCall.insert(vecCall.end(), {strOption + "=x", "--no-such-option"});
                SubprocessResult stTry = Tool(vecCall);
                strErrors += stTry.strErr;
                // One accepting form is enough: an option of "log tail" may be unknown to plain
                // "log".
                bKnown =
                    bKnown || stTry.strErr.find("unknown option " + strOption) == std::string::npos;
            }
            EXPECT_TRUE(bKnown) << lpszCmd << " " << strOption << ": " << strErrors;
        }
        SubprocessResult stSubVersion = Tool({lpszCmd, "--version"});
        EXPECT_EQ(stSubVersion.nExit, 0);
        EXPECT_EQ(stSubVersion.strOut.rfind(std::string("coopkit ") + lpszCmd + " ", 0), 0u);
    }
    SubprocessResult stVersion = Tool({"--version"});
    EXPECT_EQ(stVersion.nExit, 0);
    EXPECT_EQ(stVersion.strOut.rfind("coopkit ", 0), 0u);
}

TEST_F(ToolTest, OptionsAsPeopleTypeThem) {
    std::string strDoc = Write("doc.xml", "<a><b/></a>");
    // 26 bytes make eight full groups of three and one of two, so nine groups of four characters,
    // the last ending in "=".
    const std::string strLong = "a line long enough to wrap";  // 36 characters of Base64
    struct Case {
        std::vector<std::string> vecArgs;
        std::string strInput;
        std::string strOut;
    };
    // The wrap widths probe the edges: 16 leaves a last line of 4 characters, 18 divides the 36
    // evenly and must not add an empty line, 36 fits exactly on one line, and 0 turns wrapping
    // off. Decoding adds no line end of its own. "-dw0" is a flag clustered with an option that
    // takes the 0 as its value.
    const Case cases[] = {
        {{"base64", "-w0"}, strLong, "YSBsaW5lIGxvbmcgZW5vdWdoIHRvIHdyYXA=\n"},
        {{"base64", "-w", "16"}, strLong, "YSBsaW5lIGxvbmcg\nZW5vdWdoIHRvIHdy\nYXA=\n"},
        {{"base64", "--wrap=18"}, strLong, "YSBsaW5lIGxvbmcgZW\n5vdWdoIHRvIHdyYXA=\n"},
        {{"base64", "-w", "36"}, strLong, "YSBsaW5lIGxvbmcgZW5vdWdoIHRvIHdyYXA=\n"},
        {{"base64", "--dec", "--", "-"}, "TWFu", "Man"},  // a prefix, and "-" after "--"
        {{"base64", "-dw0"}, "TWFu", "Man"},
        {{"conv", "--from=utf-8", "-tgbk"}, "中", "\xD6\xD0"},
        {{"xml", "fmt", strDoc, "-c"}, "", "<a><b/></a>\n"},
        {{"xml", "fmt", "--compact", "--", strDoc}, "", "<a><b/></a>\n"},
    };
    for (const Case& c : cases) {
        SubprocessResult stResult = Tool(c.vecArgs, c.strInput);
        std::string strCall;
        for (const std::string& strArg : c.vecArgs) strCall += strArg + " ";
        EXPECT_EQ(stResult.nExit, 0) << strCall << stResult.strErr;
        EXPECT_EQ(stResult.strOut, c.strOut) << strCall;
    }
}

// A file that cannot be opened is named and exits 1, a failure; for the bridge it is its
// configuration, whose every fault exits 2, the status its unit does not restart on.
TEST_F(ToolTest, AFileThatCannotBeOpenedIsNamedInEveryCommand) {
    // The directory exists but nothing is written under this name, so the open is what fails.
    const std::string strNone = m_dir.Path() + "/none";
    struct Case {
        std::vector<std::string> vecArgs;
        int nExit;
    };
    const std::vector<Case> cases = {
        {{"xml", "check", strNone}, 1},
        {{"xml", "fmt", strNone}, 1},
        {{"xml", "query", strNone, "%r", "a"}, 1},
        {{"conv", "--from", "gbk", "--to", "utf-8", strNone}, 1},
        {{"base64", strNone}, 1},
        {{"base64", "-d", strNone}, 1},
        {{"send", "-i2", "-t1", "-m1", "--file", strNone}, 1},
        {{"log", "--config", strNone, "hi"}, 1},
        {{"log", "check", strNone}, 1},
        {{"log", "tail", strNone}, 1},
        {{"log", "tail", "-f", strNone}, 1},
        {{"bridge", "--check", strNone}, 2},
        {{"bridge", "--config", strNone}, 2},
    };
    for (const Case& c : cases) {
        SubprocessResult stResult = Tool(c.vecArgs);
        std::string strCall;
        for (const std::string& strArg : c.vecArgs) strCall += strArg + " ";
        EXPECT_EQ(stResult.nExit, c.nExit) << strCall << stResult.strErr;
        // The exit code alone would not do: send also exits 1 when it finds no hub, and only the
        // path in the message shows that the file was the reason.
        EXPECT_NE(stResult.strErr.find(strNone), std::string::npos) << strCall << stResult.strErr;
    }
}

TEST_F(ToolTest, XmlCheckFormatAndQuery) {
    std::string strGood = Write("good.xml",
                                "<?xml version='1.0' encoding='UTF-8'?>\n"
                                "<opt><Level>HIGH</Level><Path dir=\"/x\"/></opt>");
    std::string strBad = Write("bad.xml", "<a>\n<b>1 > 2</b></a>");

    SubprocessResult stOk = Tool({"xml", "check", strGood});
    EXPECT_EQ(stOk.nExit, 0);
    EXPECT_EQ(stOk.strOut, strGood + ": ok\n");

    SubprocessResult stBad = Tool({"xml", "check", strBad});
    EXPECT_EQ(stBad.nExit, 1);
    EXPECT_EQ(stBad.strErr, strBad + ":2:7: Unexpected token found\n");

    SubprocessResult stMissing = Tool({"xml", "check", m_dir.Path() + "/none.xml"});
    EXPECT_EQ(stMissing.nExit, 1);
    EXPECT_NE(stMissing.strErr.find("cannot open"), std::string::npos);

    // Mixed content with single quotes: formatting puts elements and text on lines of their own,
    // one tab per level, but keeps the quotes as written. Compact output equals the input plus a
    // line end.
    std::string strDoc = Write("doc.xml", "<a x='1'><b/>hi</a>");
    SubprocessResult stFmt = Tool({"xml", "fmt", strDoc});
    EXPECT_EQ(stFmt.nExit, 0);
    EXPECT_EQ(stFmt.strOut, "<a x='1'>\n\t<b/>\n\thi\n</a>\n");
    SubprocessResult stCompact = Tool({"xml", "fmt", strDoc, "--compact"});
    EXPECT_EQ(stCompact.strOut, "<a x='1'><b/>hi</a>\n");

    // The pattern takes one NAME for each of its codes, so "%r%t" goes with two names and "%r%n%a"
    // below with three.
    SubprocessResult stQuery = Tool({"xml", "query", strGood, "%r%t", "opt", "Level"});
    EXPECT_EQ(stQuery.nExit, 0);
    EXPECT_EQ(stQuery.strOut, "HIGH\n");
    SubprocessResult stAttr = Tool({"xml", "query", strGood, "%r%n%a", "opt", "Path", "dir"});
    EXPECT_EQ(stAttr.strOut, "dir=\"/x\"\n");
    // A well-formed query that matches nothing is a failure, exit 1, and not a usage error, exit
    // 2.
    SubprocessResult stNone = Tool({"xml", "query", strGood, "%r%t", "opt", "Nope"});
    EXPECT_EQ(stNone.nExit, 1);
    EXPECT_NE(stNone.strErr.find("no node found"), std::string::npos);
}

TEST_F(ToolTest, ConvRoundTripsChineseAndRefusesBadInput) {
    // One line ends in LF and the other in CRLF, so the round trip also shows that line ends are
    // not normalised.
    const std::string strUtf8 = "中文 log\nline two\r\n";
    SubprocessResult stGbk = Tool({"conv", "--from", "utf-8", "--to", "gbk"}, strUtf8);
    // Fatal on failure, because this output is the input of the conversion back.
    ASSERT_EQ(stGbk.nExit, 0) << stGbk.strErr;
    EXPECT_EQ(stGbk.strOut, "\xD6\xD0\xCE\xC4 log\nline two\r\n");

    std::string strFile = Write("gbk.txt", stGbk.strOut);
    SubprocessResult stBack = Tool({"conv", "--from", "gbk", "--to", "UTF-8", strFile});
    EXPECT_EQ(stBack.nExit, 0);
    EXPECT_EQ(stBack.strOut, strUtf8);

    SubprocessResult stBadGbk = Tool({"conv", "--from", "gbk", "--to", "utf-8"}, "ok\n\xD6");
    EXPECT_EQ(stBadGbk.nExit, 1);
    EXPECT_NE(stBadGbk.strErr.find("<stdin>:2: line is not valid GBK"), std::string::npos)
        << stBadGbk.strErr;

    // The four bytes are the UTF-8 form of U+1F600, valid input for which GBK has no code, so the
    // fault lies in encoding and not in reading.
    SubprocessResult stEmoji =
        Tool({"conv", "--from", "utf-8", "--to", "gbk"}, "ab\xF0\x9F\x98\x80");
    EXPECT_EQ(stEmoji.nExit, 1);
    EXPECT_NE(stEmoji.strErr.find("cannot encode"), std::string::npos) << stEmoji.strErr;
}

TEST_F(ToolTest, Base64EncodeDecodeAndRefuseGarbage) {
    SubprocessResult stEnc = Tool({"base64"}, "Man");
    EXPECT_EQ(stEnc.nExit, 0);
    EXPECT_EQ(stEnc.strOut, "TWFu\n");
    SubprocessResult stDec = Tool({"base64", "-d"}, "TWFu\nTQ==\n");
    EXPECT_EQ(stDec.nExit, 0);
    EXPECT_EQ(stDec.strOut, std::string("Man") + "M");  // 8 characters decode as two groups
    // The explicit length is needed because the first byte is zero, and a plain C string would end
    // there. The space after \x10 also matters: without it the "b" would be read as another hex
    // digit.
    const std::string strBinary("\x00\xff\x10 bytes", 9);
    SubprocessResult stBin = Tool({"base64"}, strBinary);
    SubprocessResult stBinBack = Tool({"base64", "--decode"}, stBin.strOut);
    EXPECT_EQ(stBinBack.strOut, strBinary);
    // Four kinds of bad input: characters outside the alphabet, an incomplete group, data after
    // padding, and too much padding.
    for (const char* lpszBad : {"!!!!", "TWF", "TQ=A", "T===="}) {
        SubprocessResult stBad = Tool({"base64", "-d"}, lpszBad);
        EXPECT_EQ(stBad.nExit, 1) << lpszBad;
    }
}

TEST_F(ToolTest, LogWritesOneGbkLineAndReportsFilteredLines) {
    std::string strLogs = m_dir.Path() + "/logs";
    // The log folder is made here, before the logger is pointed at it.
    ASSERT_EQ(mkdir(strLogs.c_str(), 0777), 0);
    std::string strConfig = Write("log.xml",
                                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opt>"
                                  "<OutputMode>FILE</OutputMode><Level>ERROR</Level>"
                                  "<Path>" +
                                      strLogs + "</Path></opt>");
    // No --type is given, yet the line passes a configuration set to ERROR and is marked [ERROR].
    // The two message arguments are joined by one space.
    SubprocessResult stLog =
        Tool({"log", "--config", strConfig, "--name", "worker", "--line", "42", "x=5", "中文"});
    ASSERT_EQ(stLog.nExit, 0) << stLog.strErr;
    EXPECT_EQ(stLog.strOut.rfind("wrote ", 0), 0u) << stLog.strOut;
    // Takes the path from "wrote ... to PATH": the 4 skips " to " itself, and the line end is
    // removed next.
    std::string strFile = stLog.strOut.substr(stLog.strOut.find(" to ") + 4);
    strFile.pop_back();  // line end
    std::string strLine = Read(strFile);
    EXPECT_NE(strLine.find("[ERROR]["), std::string::npos) << strLine;
    // The UTF-8 argument must be in the file as GBK bytes, and the line must end in CRLF.
    EXPECT_NE(strLine.find("[worker:42]x=5 \xD6\xD0\xCE\xC4\r\n"), std::string::npos) << strLine;

    // NORMAL does not pass the configured ERROR level; the command has to say so and exit 1
    // instead of seeming to succeed.
    SubprocessResult stFiltered = Tool({"log", "--config", strConfig, "--type", "NORMAL", "hi"});
    EXPECT_EQ(stFiltered.nExit, 1);
    EXPECT_NE(stFiltered.strErr.find("not written"), std::string::npos);

    SubprocessResult stNoConfig = Tool({"log", "--config", m_dir.Path() + "/none.xml", "hi"});
    EXPECT_EQ(stNoConfig.nExit, 1);
    EXPECT_NE(stNoConfig.strErr.find("cannot start the logger"), std::string::npos);
}

TEST_F(ToolTest, HubListenAndSendTalkThroughTheHub) {
    int nPort = coopkit_testing::FreeLoopbackPort();
    ASSERT_GT(nPort, 0);
    std::string strPort = std::to_string(nPort);
    coopkit_testing::CProcess hub, listener;
    ASSERT_TRUE(hub.Start({kTool, "hub", "--port", strPort}));
    ASSERT_TRUE(listener.Start({kTool, "listen", "--id", "3", "--port", strPort, "--json"}));
    // The hub must have identified client 3 before anything is sent to it, otherwise the message
    // could arrive while nobody is there to receive it.
    ASSERT_TRUE(hub.WaitForLine("ident id=3", 10000)) << hub.Out() << hub.Err();

    SubprocessResult stToClient = Tool(
        {"send", "--id", "2", "--to", "3", "--msg", "7", "--text", "hello", "--port", strPort});
    EXPECT_EQ(stToClient.nExit, 0) << stToClient.strErr;
    // The sender is 2, but the listener is expected to see 1, the hub's own number, since the hub
    // passes the message on.
    ASSERT_TRUE(listener.WaitForLine(
        "\"type\":\"message\",\"from\":1,\"msg\":7,\"len\":5,\"text\":\"hello\"}", 10000))
        << listener.Out();
    std::string strTime, strType, strMembers;
    EXPECT_TRUE(coopkit_tool_test::SplitJsonLine(
        listener.Out().substr(0, listener.Out().find('\n')), &strTime, &strType, &strMembers))
        << listener.Out();

    // 00ff is not printable text, so the hub shows it as hex=, the form the counting below reads.
    SubprocessResult stToHub = Tool({"send", "--id", "2", "--to", "1", "--msg", "9", "--hex",
                                     "00ff", "--count", "2", "--port", strPort});
    EXPECT_EQ(stToHub.nExit, 0) << stToHub.strErr;
    ASSERT_TRUE(hub.WaitForLine("from=2 msg=9 len=", 10000)) << hub.Out();
    // Both frames reach the hub. The wire has no length field: on a busy machine the
    // second can arrive with the first and be read as its tail (the header of the
    // second, to 1 from 2 message 9, then its payload), so frames are counted in the
    // bytes printed.
    const std::string strFrame = "00ff", strCarried = "010000000200000009000000" + strFrame;
    // Two frames read together print as "00ff" followed by 28 more digits, 24 for the header and 4
    // for the payload: the loop counts one and the line itself adds one, which makes 2. Unexpected
    // bytes return 0, so damaged output cannot pass as a count. Those returns spell out size_t
    // because a lambda's returns must all deduce the same type.
    auto Frames = [&] {
        size_t unFrames = 0;
        std::istringstream in(hub.Out());
        for (std::string strLine; std::getline(in, strLine);) {
            if (strLine.rfind("from=2 msg=9 len=", 0) != 0) continue;
            std::string strHex = strLine.substr(strLine.find(" hex=") + 5);
            if (strHex.rfind(strFrame, 0) != 0) return size_t{0};
            for (strHex.erase(0, strFrame.size()); !strHex.empty(); ++unFrames) {
                if (strHex.rfind(strCarried, 0) != 0) return size_t{0};
                strHex.erase(0, strCarried.size());
            }
            ++unFrames;
        }
        return unFrames;
    };
    // The hub is not expected to print "\x01", so the call serves as a pause of up to 100 ms
    // between counts, about 10 seconds in all.
    for (int nTry = 0; nTry < 100 && Frames() < 2; ++nTry) hub.WaitForLine("\x01", 100);

    hub.Signal(SIGTERM);
    listener.Signal(SIGTERM);
    EXPECT_EQ(hub.Wait(10000), 0);
    EXPECT_EQ(listener.Wait(10000), 0);
    // Counted again after the hub has ended, so a surplus frame that came late would also be
    // noticed.
    EXPECT_EQ(Frames(), 2u) << hub.Out();
}

TEST_F(ToolTest, HubJsonLinesAreIdentsAndMessagesOfOneShapeEach) {
    std::string strPort = std::to_string(coopkit_testing::FreeLoopbackPort());
    coopkit_testing::CProcess hub;
    ASSERT_TRUE(hub.Start({kTool, "hub", "--json", "--port", strPort}));
    // The shell plays no part here: the program receives null\" as six bytes, hence the len of 6
    // expected below. The backslash and the quote both need escaping in JSON.
    SubprocessResult stToHub = Tool({"send", "-i2", "-t1", "-m9", "-Tnull\\\"", "--port", strPort});
    EXPECT_EQ(stToHub.nExit, 0) << stToHub.strErr;
    // Waits until the message has been printed, since a SIGTERM sent earlier could end the hub
    // before it.
    ASSERT_TRUE(hub.WaitForLine("\"type\":\"message\"", 10000)) << hub.Out();
    hub.Signal(SIGTERM);
    EXPECT_EQ(hub.Wait(10000), 0);
    std::vector<std::string> vecSeen;
    std::istringstream in(hub.Out());
    for (std::string strLine; std::getline(in, strLine);) {
        std::string strTime, strType, strMembers;
        ASSERT_TRUE(coopkit_tool_test::SplitJsonLine(strLine, &strTime, &strType, &strMembers))
            << strLine;
        // The time is left out because it differs on each run; type and members are fixed.
        vecSeen.push_back(strType + " " + strMembers);
    }
    const std::vector<std::string> vecWanted = {
        "ident \"id\":2", "message \"from\":2,\"msg\":9,\"len\":6,\"text\":\"null\\\\\\\"\""};
    // Comparing the whole list also fixes the order, ident before message, and rules out further
    // lines on standard output.
    EXPECT_EQ(vecSeen, vecWanted) << hub.Out();
}

TEST_F(ToolTest, SendWithoutAHubFailsAfterItsWait) {
    // The port was just found free and no hub is started on it, so the connection cannot succeed.
    int nPort = coopkit_testing::FreeLoopbackPort();
    SubprocessResult stResult =
        Tool({"send", "--id", "2", "--to", "1", "--msg", "1", "--port", std::to_string(nPort)});
    EXPECT_EQ(stResult.nExit, 1);
    EXPECT_NE(stResult.strErr.find("no connection"), std::string::npos) << stResult.strErr;
}

TEST_F(ToolTest, DemoShowsEveryRoutingCase) {
    SubprocessResult stDemo = Tool({"demo", "--out", m_dir.Path() + "/demo"});
    EXPECT_EQ(stDemo.nExit, 0) << stDemo.strOut << stDemo.strErr;
    EXPECT_NE(stDemo.strOut.find("all 5 messages arrived intact"), std::string::npos)
        << stDemo.strOut;
    // The Chinese text is matched as UTF-8, so the demo must print it unconverted and undamaged.
    EXPECT_NE(stDemo.strOut.find("你好，客户端三"), std::string::npos);
}

}  // namespace
